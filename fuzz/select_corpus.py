"""Picks the inputs a fuzz corpus keeps, from the control file of a libFuzzer merge run
with -use_counters=0 (so that a feature is a covered edge).

    python select_corpus.py CONTROL_FILE CORPUS_DIR LIMIT

Inputs named "regression-*" in CORPUS_DIR are always kept. The rest are chosen greedily,
most new edges first, until nothing adds an edge or LIMIT inputs are kept. CORPUS_DIR is
then rewritten to hold exactly those: inputs already in it keep their names, new ones are
named by the SHA-1 of their bytes as libFuzzer names them. Prints the edges kept.
"""

import hashlib
import os
import shutil
import sys
import tempfile


def read_control_file(path):
    """Returns the input paths and, per input index, its set of edges."""
    lines = open(path).read().split("\n")
    count = int(lines[0])
    inputs = lines[2 : 2 + count]
    edges = {}
    for line in lines[2 + count :]:
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "COV":
            edges[int(parts[1])] = set(map(int, parts[2:]))
    return inputs, edges


def main():
    control_file, corpus, limit = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    inputs, edges = read_control_file(control_file)
    everything = set().union(*edges.values()) if edges else set()

    chosen = [
        i for i, path in enumerate(inputs) if os.path.basename(path).startswith("regression-")
    ]
    covered = set().union(*(edges.get(i, set()) for i in chosen))
    while len(chosen) < limit:
        candidates = [i for i in edges if i not in chosen]
        if not candidates:
            break
        best = max(
            candidates, key=lambda i: (len(edges[i] - covered), -os.path.getsize(inputs[i]))
        )
        if not edges[best] - covered:
            break
        chosen.append(best)
        covered |= edges[best]

    with tempfile.TemporaryDirectory() as staging:
        for i in chosen:
            path = inputs[i]
            if os.path.dirname(os.path.abspath(path)) == corpus:
                name = os.path.basename(path)
            else:
                name = hashlib.sha1(open(path, "rb").read()).hexdigest()
            shutil.copyfile(path, os.path.join(staging, name))
        for name in os.listdir(corpus):
            os.remove(os.path.join(corpus, name))
        for name in os.listdir(staging):
            shutil.copyfile(os.path.join(staging, name), os.path.join(corpus, name))
    print(f"{len(chosen)} inputs kept, covering {len(covered)} of {len(everything)} edges")


if __name__ == "__main__":
    main()
