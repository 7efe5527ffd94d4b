"""The README's list of what is not built yet, held against the module: every class and function
the module's name order lists but the module does not have is named there, and nothing named
there as missing is present."""
import re
from pathlib import Path

from velmor import _vorn

ROOT = Path(__file__).resolve().parents[2]


def module_order_names():
    (order,) = ROOT.glob("runtime/**/module_order.cpp")
    return re.findall(r'order_(?:class|function|constant)\("([^"]+)"\)', order.read_text())


def not_built_section():
    text = (ROOT / "README.md").read_text()
    start = text.index("## What it does not do yet")
    end = text.find("\n## ", start + 1)
    return text[start : end if end != -1 else len(text)]


def test_readme_names_every_missing_module_name():
    section = not_built_section()
    named = set(re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", section))
    order = module_order_names()
    assert len(order) > 100
    missing = [n for n in order if not hasattr(_vorn, n)]
    assert [n for n in missing if n not in named] == []
    # A name the README calls missing that the module has is a claim that is no longer true.
    assert [n for n in order if n in named and hasattr(_vorn, n)] == []
