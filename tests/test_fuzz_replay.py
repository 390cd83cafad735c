"""Replays the kept corpus of the argument fuzzer (fuzz/corpus/arguments) through the same
harness function, tests/fuzz_arguments.py's test_one_input, without atheris."""

import pathlib

import fuzz_arguments

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "arguments"


def test_every_kept_input_passes():
    inputs = sorted(path for path in CORPUS.iterdir() if path.is_file())
    assert inputs, f"no inputs in {CORPUS}"
    for path in inputs:
        try:
            fuzz_arguments.test_one_input(path.read_bytes())
        except BaseException as error:
            raise AssertionError(f"input {path.name} failed: {error!r}") from error
