"""`python -m CorvantisIntegratedModule`: run the demonstration inside the crash guard."""
import logging
import sys
import traceback

import CorvantisIntegratedModule as _cim


def main():
    # As the program's main module the system logs under "__main__".
    _cim.logger = logging.getLogger("__main__")
    try:
        _cim.PermissiveTest()
    except Exception as exc:  # keyboard interrupt and system exit pass through
        print("|| Program Crashed...,  Error: " + str(exc))
        traceback.print_exc()
        # A crashed demonstration is a failed run: callers (make demo, scripts) must see it.
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
