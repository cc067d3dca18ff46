"""The README's Python examples, run against the simulator: each prints the text that the README
shows after it."""

from __future__ import annotations

import os
import re
import subprocess
from typing import List, Tuple

import kedlink
from conftest import DEADLINE_SECONDS, python_command

README = os.path.join(os.environ.get("KED_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "README.md")
EXAMPLE = re.compile(r"<!-- python example: run by the tests -->\n```python\n(.*?)```\n\n```text\n(.*?)```",
                     re.DOTALL)


def examples() -> List[Tuple[str, str]]:
    with open(README, encoding="utf-8") as readme:
        return EXAMPLE.findall(readme.read())


def test_the_readme_examples_print_what_it_shows(simulator, tmp_path) -> None:
    found = examples()
    assert len(found) == 2, "the README's Python examples and their output"
    sim = simulator("--i2c=0", "--renesas=0", "-")
    image = kedlink.Image()
    image.add_block(0x100, bytes(range(200)) * 2)
    image.save(tmp_path / "firmware.hex")
    for code, shown in found:
        assert len(code.splitlines()) <= 15, "an example of the README stays short"
        run = subprocess.run(python_command("-c", code.replace("127.0.0.1", sim.address)), cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=DEADLINE_SECONDS)
        assert (run.returncode, run.stdout) == (0, shown), code
