"""python3 -m kdr.panel runs kdr-panel."""

import sys

from .cli import main

sys.exit(main())
