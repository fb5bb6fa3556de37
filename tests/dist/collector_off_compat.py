"""An engine's compatibility package that turns automatic collection off as core's load imports
it: the engine runs with the collector off from then on."""
import gc

gc.disable()
