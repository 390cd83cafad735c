"""Checks that an sdist holds the repository's tracked files and nothing else.

    python scripts/check_sdist.py SDIST REPOSITORY

Every tracked file (less those deleted in the working tree) must be packed; every packed
file must be tracked or new (untracked but not ignored: a file not yet added is allowed,
so that the check passes while working). Build output, caches and anything else that git
ignores fail it. Prints each offending file; exits 1 if there is any.
"""

import subprocess
import sys
import tarfile


def git_files(repository, *options):
    listing = subprocess.run(["git", "-C", repository, "ls-files", "-z", *options],
                             check=True, capture_output=True).stdout
    return {name.decode() for name in listing.split(b"\0") if name}


def main(sdist_path, repository):
    with tarfile.open(sdist_path) as sdist:
        # Members are "<name>-<version>/<path>"; PKG-INFO is the sdist's own.
        packed = {member.name.split("/", 1)[1] for member in sdist.getmembers()
                  if not member.isdir() and "/" in member.name}
    packed.discard("PKG-INFO")
    tracked = git_files(repository, "--cached") - git_files(repository, "--deleted")
    new = git_files(repository, "--others", "--exclude-standard")
    missing = sorted(tracked - packed)
    stray = sorted(packed - tracked - new)
    for name in missing:
        print(f"sdist: tracked file not packed: {name}", file=sys.stderr)
    for name in stray:
        print(f"sdist: untracked or ignored file packed: {name}", file=sys.stderr)
    print(f"sdist: {len(packed)} files, {len(missing)} missing, {len(stray)} stray",
          file=sys.stderr)
    return 1 if missing or stray else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
