# Sphinx configuration of zelvar's documentation: the Markdown pages of docs/ (MyST),
# built by `make docs` into build/docs with every warning an error, and nothing fetched.
project = "zelvar"
author = "the zelvar developers"
copyright = "the zelvar developers"

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
# tests/ holds the doctest hook that runs the pages' examples, no page.
exclude_patterns = ["tests"]

# Headings down to the third level are link targets, as `page.md#a-heading`.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

html_theme = "alabaster"
html_title = "zelvar"
html_static_path: list[str] = []
