"""Prints where the module goes under the installation prefix given, relative
to it: the folder that the prefix's python3 reads its modules from."""

import os
import sys
import sysconfig


def module_dir(prefix: str) -> str:
    schemes = sysconfig.get_scheme_names()
    scheme, base = "posix_prefix", prefix
    # Debian's python3 reads its packages' modules from lib/python3/dist-packages
    # under /usr, and local installations' from lib/python3.X/dist-packages
    # under /usr/local: its scheme for those adds "local" to the base /usr.
    if prefix == "/usr" and "deb_system" in schemes:
        scheme = "deb_system"
    elif prefix == "/usr/local" and "posix_local" in schemes:
        scheme, base = "posix_local", "/usr"
    path = sysconfig.get_path("purelib", scheme, {"base": base, "platbase": base})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    print(module_dir(os.path.normpath(sys.argv[1])))
