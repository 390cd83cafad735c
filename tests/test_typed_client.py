"""The typed client (typed_client.py, which mypy checks against the stub) run against the
installed module: every call the stub accepts is served, every one it refuses is refused."""

import typed_client


def test_the_typed_client_runs_as_typed(tmp_path):
    typed_client.main(str(tmp_path))
