"""Caches of the package: memoisation of function results for programs."""
