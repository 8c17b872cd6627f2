/*
 * kdrsim-confine: the last step of kdrsim before the command runs.
 *
 *   kdrsim-confine LIBRARY COMMAND [ARGS...]   confine, preload LIBRARY, exec COMMAND
 *   kdrsim-confine --verify                    confine, then exit 0
 *   kdrsim-confine --why COMMAND ERRORS
 *       after a probe of COMMAND got no answer: print why the simulator does
 *       not take effect for it, from the program file and from ERRORS, the
 *       probe's standard error
 *
 * Nothing that kdrsim starts, by exec, may open the real port device (confine.c):
 * a set-user-ID, set-group-ID or file-capability program gains nothing at exec,
 * so the dynamic loader does not start it in secure mode and the simulator
 * library is preloaded into it like any other (but for a file capability marked
 * effective, +ep, which the kernel still starts in secure mode: it ignores the
 * library and, holding nothing, opens nothing), and not even a statically linked
 * program beneath holds CAP_SYS_RAWIO. A process started outside kdrsim, that the
 * command hands work to, keeps its own rights; root keeps its other rights.
 * If a step fails, the command is not run: one line on standard error, status 2.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "confine.h"

static void refuse(const char *step) {
    fprintf(stderr, "kdrsim: cannot %s (%s); the command is not run\n", step, strerror(errno));
    exit(2);
}

static void confine(void) {
    const char *step = confine_port_right();
    if (step) refuse(step);
}

/* ---- Why a program ignores the simulator ------------------------------------ */

/* The file execvp would start for COMMAND, into PATH_OUT; 0 when there is none. */
static int find_program(const char *command, char *path_out, size_t size) {
    if (strchr(command, '/')) {
        snprintf(path_out, size, "%s", command);
        return access(command, F_OK) == 0;
    }
    const char *search = getenv("PATH");
    if (search == NULL) search = "/bin:/usr/bin";
    int found = 0;
    for (const char *dir = search;; dir++) {
        const char *end = strchr(dir, ':');
        int length = end ? (int)(end - dir) : (int)strlen(dir);
        char candidate[4096];
        snprintf(candidate, sizeof candidate, "%.*s%s%s", length, dir, length ? "/" : "", command);
        struct stat st;
        /* As execvp: the first executable file wins; else the first file found. */
        if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) &&
            (access(candidate, X_OK) == 0 || !found)) {
            snprintf(path_out, size, "%s", candidate);
            if (access(candidate, X_OK) == 0) return 1;
            found = 1;
        }
        if (end == NULL) return found;
        dir = end;
    }
}

/* The loader's own reason, from its line in the probe's standard error. */
static int loader_refusal(const char *errors, char *reason, size_t size) {
    FILE *file = fopen(errors, "r");
    if (file == NULL) return 0;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, file)) {
        char *start = strstr(line, " cannot be preloaded (");
        char *end = start ? strstr(start, "): ignored") : NULL;
        if (end) {
            start += strlen(" cannot be preloaded (");
            snprintf(reason, size, "%.*s", (int)(end - start), start);
            found = 1;
        }
    }
    fclose(file);
    return found;
}

/* PROGRAM's loader (PT_INTERP) into INTERP; 0 when it names none (statically
   linked), -1 when PROGRAM is no ELF file. */
static int program_loader(int fd, char *interp, size_t size) {
    unsigned char ident[EI_NIDENT];
    if (pread(fd, ident, sizeof ident, 0) != (ssize_t)sizeof ident || memcmp(ident, ELFMAG, SELFMAG) != 0)
        return -1;
    int wide = ident[EI_CLASS] == ELFCLASS64;
    Elf64_Ehdr header64;
    Elf32_Ehdr header32;
    if (pread(fd, wide ? (void *)&header64 : (void *)&header32,
              wide ? sizeof header64 : sizeof header32, 0) < (ssize_t)(wide ? sizeof header64 : sizeof header32))
        return -1;
    uint64_t table = wide ? header64.e_phoff : header32.e_phoff;
    unsigned count = wide ? header64.e_phnum : header32.e_phnum;
    unsigned entry = wide ? header64.e_phentsize : header32.e_phentsize;
    for (unsigned i = 0; i < count; i++) {
        Elf64_Phdr segment64;
        Elf32_Phdr segment32;
        off_t at = (off_t)(table + (uint64_t)i * entry);
        if (pread(fd, wide ? (void *)&segment64 : (void *)&segment32,
                  wide ? sizeof segment64 : sizeof segment32, at) <= 0)
            return -1;
        if ((wide ? segment64.p_type : segment32.p_type) != PT_INTERP) continue;
        uint64_t offset = wide ? segment64.p_offset : segment32.p_offset;
        uint64_t length = wide ? segment64.p_filesz : segment32.p_filesz;
        if (length >= size) length = size - 1;
        ssize_t got = pread(fd, interp, (size_t)length, (off_t)offset);
        interp[got > 0 ? got : 0] = '\0';
        return 1;
    }
    return 0;
}

static int effective_file_capability(const char *path) {
    struct vfs_ns_cap_data data;
    ssize_t length = getxattr(path, "security.capability", &data, sizeof data);
    return length >= (ssize_t)sizeof data.magic_etc && (data.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
}

/* One line on standard output: why COMMAND does not take the simulator.
   SUBJECT names it in the line ("it", or a script's interpreter DEPTH levels down). */
static void explain(const char *command, const char *subject, const char *errors, int depth) {
    char path[4096], text[4096];
    struct stat st;
    if (!find_program(command, path, sizeof path) || stat(path, &st) != 0) {
        if (depth > 0)
            printf("%s does not exist\n", subject);
        else
            printf("%s\n", strchr(command, '/') ? "no such file" : "no such command in PATH");
        return;
    }
    if (S_ISDIR(st.st_mode) || access(path, X_OK) != 0) {
        printf("%s is %s\n", subject, S_ISDIR(st.st_mode) ? "a directory" : "not executable");
        return;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("%s cannot be read to tell why (%s)\n", subject, strerror(errno));
        return;
    }
    char start[256];
    ssize_t got = pread(fd, start, sizeof start - 1, 0);
    start[got > 0 ? got : 0] = '\0';
    int kind = program_loader(fd, text, sizeof text);
    close(fd);
    if (got >= 2 && start[0] == '#' && start[1] == '!' && depth < 4) {
        /* The interpreter is what the loader starts: a dynamic one would have
           answered the probe itself. */
        char *interpreter = strtok(start + 2, " \t\r\n");
        if (interpreter == NULL) {
            printf("%s is a script that names no interpreter\n", subject);
            return;
        }
        char inner[4200];
        snprintf(inner, sizeof inner, "its interpreter %s", interpreter);
        printf("%s is a script: ", subject);
        explain(interpreter, inner, errors, depth + 1);
    } else if (kind < 0) {
        printf("%s is neither a program nor a script\n", subject);
    } else if (kind == 0) {
        printf("%s is statically linked, so LD_PRELOAD cannot reach it\n", subject);
    } else if (access(text, F_OK) != 0) {
        printf("%s names the loader %s, which does not exist\n", subject, text);
    } else if (effective_file_capability(path)) {
        printf("%s has a file capability marked effective at exec (+ep): the kernel starts it in "
               "secure mode, where the loader ignores LD_PRELOAD\n", subject);
    } else if (loader_refusal(errors, text, sizeof text)) {
        printf("the loader cannot preload the simulator library (%s)\n", text);
    } else if (st.st_mode & (S_ISUID | S_ISGID)) {
        printf("%s is set-%s-ID, and the kernel started it in secure mode in spite of "
               "no-new-privileges (a security module's rule?)\n", subject,
               st.st_mode & S_ISUID ? "user" : "group");
    } else {
        printf("%s did not answer the probe, and no reason shows: it is dynamically linked, "
               "with no file capability and no set-ID bit\n", subject);
    }
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--verify") == 0) {
        confine();
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "--why") == 0) {
        explain(argv[2], "it", argv[3], 0);
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: kdrsim-confine LIBRARY COMMAND [ARGS...] | --verify | --why COMMAND ERRORS\n");
        return 2;
    }
    confine();
    const char *library = argv[1];
    const char *preload = getenv("LD_PRELOAD");
    size_t length = strlen(library) + (preload && *preload ? strlen(preload) + 1 : 0) + 1;
    char *value = malloc(length);
    if (value == NULL) refuse("build LD_PRELOAD");
    snprintf(value, length, "%s%s%s", library, preload && *preload ? ":" : "",
             preload && *preload ? preload : "");
    if (setenv("LD_PRELOAD", value, 1) != 0) refuse("set LD_PRELOAD");
    execvp(argv[2], argv + 2);
    /* As a shell reports a command it cannot run. */
    int status = errno == ENOENT ? 127 : 126;
    fprintf(stderr, "kdrsim: %s: %s\n", argv[2], strerror(errno));
    return status;
}
