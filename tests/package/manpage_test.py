#!/usr/bin/env python3
"""The manual page, the program's help text and the README's option table say the same.

    manpage_test.py --program BIN --readme README.md --page PAGE.1

The help text and the README are the page's sources; an option, command or environment
variable that one of them has and another lacks fails here, naming it. The page is read as
`man -l` shows it, so what is checked is what a reader sees.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "packaging"))
import manpage  # noqa: E402  (the generator's readers of the help text and the README)

ARGS = None


def rendered(page):
    with tempfile.TemporaryDirectory() as home:
        env = {**os.environ, "MANWIDTH": "200", "MANPAGER": "cat", "LC_ALL": "C.UTF-8", "HOME": home}
        p = subprocess.run(["man", "--nh", "--nj", "-l", page], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, check=True, timeout=60)
    # man leaves overstrikes for bold when asked to keep formatting; drop them if any.
    return re.sub(r".\x08", "", p.stdout.decode("utf-8"))


def sections(text):
    """{SECTION NAME: body} of a rendered page (headings start at column 0)."""
    out, name = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


class ManualPageInStep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.help = manpage.run_program(ARGS.program, "help")
        cls.version = manpage.program_version(manpage.run_program(ARGS.program, "version"))
        with open(ARGS.readme, encoding="utf-8") as f:
            cls.readme = f.read()
        cls.rows = manpage.readme_options(cls.readme)
        cls.page = rendered(ARGS.page)
        cls.sec = sections(cls.page)

    def test_help_and_readme_name_the_same_options(self):
        in_help = set(manpage.help_options(self.help))
        in_readme = {r[0] for r in self.rows}
        self.assertTrue(in_help, "no option found in the help text")
        self.assertEqual(sorted(in_help - in_readme), [], "options in the help text, not in the README's table")
        self.assertEqual(sorted(in_readme - in_help), [], "options in the README's table, not in the help text")

    def test_help_and_readme_name_the_same_environment(self):
        in_help = set(manpage.help_env(self.help))
        in_readme = {r[1] for r in self.rows if r[1]}
        self.assertEqual(sorted(in_help ^ in_readme), [], "environment variables in one of help and README only")

    def test_readme_lists_every_command_of_the_help(self):
        cmds = manpage.readme_commands(self.readme)
        missing = [c for c in manpage.help_commands(self.help) if c not in cmds]
        self.assertEqual(missing, [], "commands in the help text, not in the README's Commands block")

    def test_page_lists_every_option_with_its_readme_text(self):
        body = self.sec.get("OPTIONS", "")
        on_page = re.findall(r"^ {7}--([a-z][a-z0-9-]*)\b", body, re.M)
        self.assertEqual(sorted(on_page), sorted(manpage.help_options(self.help)))
        flat = " ".join(body.split())
        for name, env, default, meaning in self.rows:
            words = " ".join(re.sub(r"[`*]", "", meaning).split()[:6])
            self.assertIn(words.lower(), flat.lower(), f"--{name}'s meaning")
            if env:
                self.assertIn(f"Environment: {env}.", flat, f"--{name}'s variable")

    def test_page_shows_the_builtin_service_address(self):
        server = manpage.help_default_server(self.help)
        self.assertTrue(server, "no service address in the help text's --server line")
        self.assertIn(f"Default: {server}.", " ".join(self.sec.get("OPTIONS", "").split()))

    def test_page_lists_every_command_and_variable(self):
        synopsis = self.sec.get("SYNOPSIS", "")
        for c in manpage.help_commands(self.help) + ["version", "help"]:
            self.assertRegex(synopsis, rf"orvik-remote-agent {re.escape(c)}\b")
            self.assertRegex(self.sec.get("COMMANDS", ""), rf"(?m)^ {{7}}{re.escape(c)}(\s|$)")
        env = self.sec.get("ENVIRONMENT", "")
        for v in manpage.help_env(self.help):
            self.assertRegex(env, rf"(?m)^ {{7}}{v}(\s|$)")

    def test_page_carries_the_program_version(self):
        self.assertIn(f"orvik-remote-agent {self.version}", self.page.splitlines()[-1])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--page", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
