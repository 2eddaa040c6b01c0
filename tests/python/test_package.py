"""The package's surface: every public name has a docstring, and the type
stub declares exactly the names the module has (class members included)."""

import ast
import pathlib

import ombrel


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_names():
    tree = ast.parse((pathlib.Path(ombrel.__file__).parent / "__init__.pyi").read_text())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            members[node.name] = public(n.name for n in node.body if isinstance(n, ast.FunctionDef)) - {"__init__"}
        elif isinstance(node, ast.FunctionDef):
            top.add(node.name)
    return public(top), members


def test_the_stub_declares_the_modules_names_and_each_has_a_docstring():
    top, members = stub_names()
    assert top == public(ombrel.__all__)
    for name in top:
        thing = getattr(ombrel, name)
        assert (thing.__doc__ or "").strip(), name
        if isinstance(thing, type):
            attributes = public(vars(thing))
            assert members[name] == attributes, name
            for attribute in attributes:
                assert (getattr(thing, attribute).__doc__ or "").strip(), f"{name}.{attribute}"
