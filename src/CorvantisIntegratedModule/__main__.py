"""`python -m CorvantisIntegratedModule`: run the demonstration inside the crash guard."""
import argparse
import logging
import sys
import traceback

import CorvantisIntegratedModule as _cim

_DESCRIPTION = """\
Runs the end-to-end demonstration of CorvantisIntegratedModule (about a minute): loads the
labelled window titles of ManualsTraining.txt (or a CSV file you name), trains the MLP,
Transformer and LSTM models, predicts on sample titles by the advanced and regular roads,
then exercises the asynchronous prediction manager and a deployment of peer agents that
listen on 127.0.0.1 only.

It asks a few questions first (a label file, a memory name, TLS certificate and key files);
press Enter or N to take the defaults. Without a terminal (input from /dev/null or a pipe)
it answers for itself and runs every step once.

It keeps its model store in the folder named by the environment variable CIM_DB_DIR (beside
the package when unset) and writes its other files (security state, audit log, certificates)
to the current directory: run it from a scratch folder."""

_EPILOG = """\
examples:
  python -m CorvantisIntegratedModule
  cd "$(mktemp -d)" && CIM_DB_DIR=$PWD python -m CorvantisIntegratedModule < /dev/null"""


def main(argv=None):
    argparse.ArgumentParser(prog="python -m CorvantisIntegratedModule", description=_DESCRIPTION, epilog=_EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter).parse_args(argv)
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
