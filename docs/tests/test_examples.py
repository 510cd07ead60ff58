"""The documentation's examples as doctests: every ```python block of README.md and of
the pages in docs/, each page's blocks in order in one namespace of their own, with
their output compared to what the page shows."""

import doctest
from pathlib import Path
import re

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# A fenced block, also one indented under a list item: the fence's indent, the
# language, and the body up to the closing fence at the same indent.
FENCE = re.compile(r"^(?P<indent> *)```(?P<language>[^\n`]*)\n(?P<body>.*?)^(?P=indent)```[ \t]*$", re.M | re.S)

# Dask's and pandas' error texts are long: an example may end one with "...".
OPTIONS = doctest.ELLIPSIS


def python_blocks(page):
    """(line, dedented body) of each ```python block of page."""
    text = page.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        if match["language"].strip() != "python":
            continue
        indent = len(match["indent"])
        body = "".join(line[indent:] + "\n" for line in match["body"].splitlines())
        yield text.count("\n", 0, match.start("body")) + 1, body


def relative(page):
    return str(page.relative_to(ROOT))


@pytest.mark.parametrize("page", PAGES, ids=relative)
def test_every_python_block_is_an_example_with_its_output(page):
    # A block of plain code would run nowhere, and its output would go unchecked.
    plain = [line for line, body in python_blocks(page) if not body.lstrip().startswith(">>> ")]
    assert not plain, f"{relative(page)}: the ```python blocks at lines {plain} are not doctests"


@pytest.mark.parametrize("page", [page for page in PAGES if any(python_blocks(page))], ids=relative)
def test_examples_give_the_output_shown(page):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=OPTIONS)
    namespace = {"__name__": "__main__"}
    report = []
    for line, body in python_blocks(page):
        # lineno is 0-based. A DocTest runs in a copy of the namespace it is given, so
        # each block hands its own on: the page's blocks are one reader's session.
        test = parser.get_doctest(body, namespace, relative(page), str(page), line - 1)
        runner.run(test, out=report.append, clear_globs=False)
        namespace = test.globs
    assert runner.failures == 0, "".join(report)
