# The installed package as a type checker sees it: pyright's (basedpyright's) type
# completeness report of every public symbol, and a plain check of the package's own
# modules. Unknown types that come from Dask and pandas themselves are not counted.
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import zelvar

PYRIGHT = shutil.which("basedpyright", path=str(Path(sys.executable).parent))
pytestmark = pytest.mark.skipif(PYRIGHT is None, reason="needs basedpyright (the dev dependency group)")


def run_pyright(*arguments, cwd):
    """pyright, finding this environment's packages through the `python` first on PATH."""
    path = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    return subprocess.run(
        [PYRIGHT, *arguments], cwd=cwd, env={**os.environ, "PATH": path}, capture_output=True, text=True, timeout=600
    )


def test_every_public_symbol_is_typed_and_documented(tmp_path):
    completed = run_pyright("--verifytypes", "zelvar", "--ignoreexternal", "--outputjson", cwd=tmp_path)
    report = json.loads(completed.stdout)["typeCompleteness"]
    assert report["packageRootDirectory"] == str(Path(zelvar.__file__).parent)
    assert {module["name"] for module in report["modules"]} == {"zelvar", "zelvar.dask", "zelvar.pandas"}
    assert {symbol["name"] for symbol in report["symbols"] if symbol["isExported"]} >= {
        "zelvar.query",
        "zelvar.evaluate",
        "zelvar.dask.evaluate",
        "zelvar.dask.query",
        "zelvar.pandas.ZelvarFrameAccessor",
    }
    problems = [
        (symbol["name"], diagnostic["message"])
        for symbol in report["symbols"]
        for diagnostic in symbol["diagnostics"]
        if diagnostic["severity"] == "error"
    ]
    assert problems == []
    assert report["completenessScore"] == 1.0
    assert report["missingFunctionDocStringCount"] == 0
    assert report["missingClassDocStringCount"] == 0


def test_the_package_type_checks(tmp_path):
    # Standard mode, as most projects that use zelvar would run it.
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "standard"}))
    package = Path(zelvar.__file__).parent
    files = [str(package / name) for name in ("__init__.py", "_keywords.py", "_zelvar.pyi", "_zelvar_arrays.pyi", "dask.py", "pandas.py")]
    completed = run_pyright("--project", str(tmp_path), *files, cwd=tmp_path)
    assert completed.returncode == 0, completed.stdout
