"""A Python module for loader_imports.vlm."""


def shout(text):
    return text.upper() + "!"


_hidden = "not exported"
