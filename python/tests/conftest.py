"""The module's tests run the real kdr program under the simulated board.

KDR_BIN names the folder of the built programs (kdr, kdrsim, kdrio); without
it the build folders of the source tree are tried.  Where kdr or kdrsim is
not built, the tests that need them are skipped, saying so."""

from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "python"))

if "kdr" in sys.modules and not sys.modules["kdr"].__file__.startswith(str(SOURCE)):
    # An installed copy (the package's, a wheel's) came in first, through its
    # plugin's entry point: the tests would test it, not these sources.
    raise RuntimeError(f"an installed kdr module was loaded before the sources' "
                       f"({sys.modules['kdr'].__file__}): run pytest with -p no:kdr")

pytest_plugins = ["kdr.pytest_plugin"]

# Ctrl-C is what several tests send. A suite started as a background job of a
# shell without job control inherits SIGINT and SIGQUIT ignored, and Python
# then installs no KeyboardInterrupt for SIGINT; the programs the tests start
# would inherit the ignored signals too. Both get their usual handling here.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) is signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def _programs_folder() -> Path:
    given = os.environ.get("KDR_BIN")
    if given:
        return Path(given).resolve()
    for build in ("build", "build-test"):
        folder = SOURCE / build / "bin"
        if (folder / "kdr").exists():
            return folder
    return SOURCE / "build" / "bin"


BIN = _programs_folder()
os.environ["PATH"] = f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}"
