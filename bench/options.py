"""The command line shared by the benchmarks over data files, and the folder of their data."""

import argparse
import contextlib
import shutil
import tempfile

SIZES = (1, 16, 256, 4096, 65_536, 1_048_576)
QUICK_SIZES = (1, 16, 256, 4096, 65_536)
WIDTHS = (128, 2560)
# Cold requests above this are timed only when --cold-sizes names them: each takes
# seconds per contender and round.
COLD_LIMIT = 65_536
QUICK_COLD_LIMIT = 4096


def _counts(text):
    try:
        values = tuple(int(part.replace("_", "")) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected comma-separated counts, got {text!r}")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"expected counts of at least 1, got {text!r}")
    return values


def parser_with_data(description, quick_help):
    """A command line with the options every benchmark over data files has: --data-dir and
    --quick (described by `quick_help`)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--data-dir", metavar="DIR",
                        help="keep the data files in DIR and reuse them in later runs (created "
                             "if missing); default: a temporary folder removed afterwards")
    parser.add_argument("--quick", action="store_true", help=quick_help)
    return parser


def parse(description):
    parser = parser_with_data(description, "smaller data, fewer sizes and repeats")
    parser.add_argument("--sizes", type=_counts,
                        help="request sizes in rows, timed hot (default "
                             f"{','.join(map(str, SIZES))})")
    parser.add_argument("--cold-sizes", type=_counts,
                        help=f"request sizes timed cold (default: those of --sizes up to "
                             f"{COLD_LIMIT})")
    parser.add_argument("--widths", type=_counts, default=WIDTHS,
                        help=f"row widths in bytes (default {','.join(map(str, WIDTHS))})")
    parser.add_argument("--cold", action=argparse.BooleanOptionalAction, default=True,
                        help="also time requests with the data evicted from the page cache")
    args = parser.parse_args()
    if args.sizes is None:
        args.sizes = QUICK_SIZES if args.quick else SIZES
    if args.cold_sizes is None:
        limit = QUICK_COLD_LIMIT if args.quick else COLD_LIMIT
        args.cold_sizes = tuple(n for n in args.sizes if n <= limit)
    if not args.cold:
        args.cold_sizes = ()
    return args


@contextlib.contextmanager
def data_directory(path):
    """`path` when given (kept afterwards), else a temporary folder removed on exit."""
    if path:
        yield path
        return
    directory = tempfile.mkdtemp(prefix="tarnwell-bench-")
    try:
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)
