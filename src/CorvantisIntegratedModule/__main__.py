"""`python -m CorvantisIntegratedModule`: run the demonstration inside the crash guard."""
import traceback

import CorvantisIntegratedModule as _cim


def main():
    try:
        _cim.PermissiveTest()
    except Exception as exc:  # keyboard interrupt and system exit pass through
        print("|| Program Crashed...,  Error: " + str(exc))
        traceback.print_exc()


if __name__ == "__main__":
    main()
