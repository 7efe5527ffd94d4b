"""The Python face of TraitRegistry: an empty registry made from Python."""
import pytest

from velmor import _vorn


def test_new_registry_is_empty():
    registry = _vorn.TraitRegistry()
    assert registry.is_empty() is True
    assert registry.len() == 0
    assert registry.clear() is None
    assert registry.is_empty() is True


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        _vorn.TraitRegistry("extra")


def test_docstrings():
    assert _vorn.TraitRegistry.__doc__ == "Registry for trait definitions."
    assert _vorn.TraitRegistry.clear.__doc__ == "Clear all trait definitions."
    assert _vorn.TraitRegistry.len.__doc__ == "Get number of registered traits."
