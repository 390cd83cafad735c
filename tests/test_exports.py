"""The module's shared object defines exactly one dynamic symbol, its entry point, so that
nothing of the core, the JSON reader or the standard library can interpose on (or be
interposed by) another library's symbols of the same name."""

import shutil
import subprocess

import _tarnwell


def defined_dynamic_symbols(path):
    """(type letter, name) of every symbol that the dynamic symbol table defines. Version
    definitions (absolute 'A' entries named after a version node) are not symbols."""
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is needed to read the dynamic symbol table"
    listing = subprocess.run([nm, "-D", "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
    symbols = []
    for line in listing.splitlines():
        fields = line.split()
        kind, name = fields[-2], fields[-1]
        if kind != "A":
            symbols.append((kind, name))
    return symbols


def test_only_the_entry_point_is_exported():
    assert defined_dynamic_symbols(_tarnwell.__file__) == [("T", "PyInit__tarnwell")]
