"""The VM side of the host package: ``velmor.vm.executor.VMExecutor``."""
