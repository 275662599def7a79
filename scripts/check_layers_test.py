#!/usr/bin/env python3
"""Tests of check_layers.py on small trees made here, and on the real src/."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE / "check_layers.py"


def run(src: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)


def tree(files: dict[str, str]) -> tempfile.TemporaryDirectory:
    tmp = tempfile.TemporaryDirectory()
    for name, text in files.items():
        p = pathlib.Path(tmp.name) / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return tmp


class CheckLayersTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = run(HERE.parent / "src")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_downward_and_library_includes_pass(self):
        with tree({
            "app/install.cpp": '#include "content/content_db.h"\n#include <fmt/core.h>\n',
            "content/content_db.cpp": '#include "sql/db.h"\n#include "nlohmann/json.hpp"\n',
            "main.cpp": '#include "bridge/output.h"\n',
        }) as src:
            result = run(pathlib.Path(src))
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_upward_include_fails_naming_file_and_line(self):
        cases = [
            ("content/materialize.cpp", '#include "app/service.h"\n', "'content' may not include 'app'"),
            ("core/operation.h", '// x\n#include "net/http_client.h"\n', "core/operation.h:2"),
            ("net/request_route.cpp", '#include "bridge/output.h"\n', "'net' may not include 'bridge'"),
            # Beside, not above: platform has no business with the engine.
            ("platform/brew_bottle.cpp", '#  include "engine/manifests.h"\n', "'platform' may not include 'engine'"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name), tree({name: text}) as src:
                result = run(pathlib.Path(src))
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stderr)

    def test_tools_may_not_reach_into_src(self):
        with tree({
            "src/core/error.h": "",
            "tools/orvo/main.cpp": '#include "orvo/args.h"\n#include <CLI/CLI.hpp>\n',
        }) as root:
            root = pathlib.Path(root)
            ok = subprocess.run([sys.executable, str(SCRIPT), str(root / "src"), str(root / "tools")],
                                capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0, ok.stderr)
            (root / "tools/orvo/bad.cpp").write_text('#include "bridge/protocol.h"\n')
            bad = subprocess.run([sys.executable, str(SCRIPT), str(root / "src"), str(root / "tools")],
                                 capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("tools/orvo/bad.cpp:1: tools may not include src/", bad.stderr)

    def test_unknown_folder_fails(self):
        with tree({"extras/x.cpp": '#include "core/error.h"\n'}) as src:
            result = run(pathlib.Path(src))
            self.assertEqual(result.returncode, 1)
            self.assertIn("no row in the layering table", result.stderr)


if __name__ == "__main__":
    unittest.main()
