"""Sphinx configuration of corvane's documentation site.

Built with `tools/dev docs` (warnings are errors) into build/docs/html. The pages are
MyST Markdown; every ```python run``` block on them is executed by tests/test_examples.py.
"""

import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
with open(ROOT / "pyproject.toml", "rb") as f:
    _project = tomllib.load(f)["project"]

project = "corvane"
author = "The corvane developers"
copyright = "The corvane developers"
# One place holds the version: pyproject.toml (the module reports the same as __version__).
version = release = _project["version"]

extensions = ["myst_parser", "sphinx_copybutton"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "README.md"]

# Headings get anchors as GitHub gives them, so that [text](page.md#a-heading) resolves.
myst_heading_anchors = 4
myst_enable_extensions = ["colon_fence"]
# ```python run``` marks a block that the tests run; it is highlighted as Python.
highlight_language = "python"

html_theme = "furo"
html_title = f"corvane {release}"
html_static_path = ["_static"]
html_css_files = ["corvane.css"]
html_last_updated_fmt = None
html_show_sourcelink = False

# The copy button leaves out prompts and the output lines that follow a "# " comment alone.
copybutton_exclude = ".linenos, .gp, .go"
html_favicon = "_static/corvane-icon.svg"


# Debian's furo ships its sources unbundled: furo.js does `import * as Gumshoe from
# "./gumshoe-patched.js"`, but that file is a script that sets window.Gumshoe, so the
# namespace object shadows the constructor and every page with a table of contents fails
# with "Gumshoe is not a constructor" (no scroll spy, and a console error). The theme's
# own build bundles the two. After the build, the import is made a plain one (it runs
# the script first, as every module import does) and the constructor taken from window.
FURO_IMPORT = 'import * as Gumshoe from "./gumshoe-patched.js";'
FURO_IMPORT_FIXED = 'import "./gumshoe-patched.js";\nconst Gumshoe = window.Gumshoe;'


def _fix_furo_script(app, exception):
    if exception is not None or app.builder.format != "html":
        return
    script = Path(app.outdir) / "_static" / "scripts" / "furo.js"
    if script.is_file():
        text = script.read_text(encoding="utf-8")
        if FURO_IMPORT in text:
            script.write_text(text.replace(FURO_IMPORT, FURO_IMPORT_FIXED, 1), encoding="utf-8")


def setup(app):
    app.connect("build-finished", _fix_furo_script)
