"""Short demonstration of what is built so far."""
import CorvantisIntegratedModule as cim

print("CorvantisIntegratedModule loaded; public names bound:",
      sum(1 for n in cim._DEFINITION_ORDER if hasattr(cim, n)))
