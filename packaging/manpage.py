#!/usr/bin/env python3
"""Writes the manual page of orvik-remote-agent from what the program and the README say.

    manpage.py --program BIN --readme README.md --template PAGE.in --out PAGE.1 [--source-dir DIR]

The program's own `version` and `help` give the version, the commands and the options it knows
(with the kind of value each takes and the service address built into it); the README's option
table gives each option's environment variable, default and meaning in English, and its
Commands block the one-line synopsis of each command. The page is written whatever the two say;
tests/package/manpage_test.py fails when they disagree, so that neither can drift.

Also a module: the test reads the help text and the README with the same helpers it checks the
page against (the page itself it reads back as rendered text, independently of this file).
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

PROGRAM = "orvik-remote-agent"

# The help text is Japanese; the English page names each kind of value in English.
VALUE_WORDS = {
    "文字列": "string",
    "ファイル": "file",
    "ディレクトリ": "directory",
    "コマンド": "command",
    "パスコード": "passcode",
}


def run_program(program, *args):
    """Runs the program and returns what it printed on both outputs (help goes to stderr)."""
    p = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30, check=False, env={**os.environ, "LC_ALL": "C.UTF-8"})
    if p.returncode != 0:
        sys.exit(f"{program} {' '.join(args)} ended with status {p.returncode}")
    return (p.stdout + p.stderr).decode("utf-8")


def program_version(version_text):
    m = re.search(r"\b(\d+\.\d+\.\d+\S*)", version_text)
    if not m:
        sys.exit(f"no version in: {version_text!r}")
    return m.group(1)


def help_commands(help_text):
    """Command names in the order the help lists them."""
    return re.findall(rf"^\s+{re.escape(PROGRAM)}\s+([a-z][a-z-]*)", help_text, re.M)


def help_options(help_text):
    """{option: value kind} for every option line of the help (`  --name <value>  text`)."""
    opts = {}
    for m in re.finditer(r"^\s+--([a-z][a-z0-9-]*)(?:[ =](\S+))?", help_text, re.M):
        name, value = m.group(1), m.group(2) or ""
        if value.startswith("<") and value.endswith(">"):
            inner = value[1:-1]
            value = inner if inner.isascii() else VALUE_WORDS.get(inner, "value")
        elif value:
            value = "address" if re.fullmatch(r"[\d.]+:\d+", value) else "value"
        else:
            value = "value"
        opts.setdefault(name, value)
    return opts


def help_env(help_text):
    return sorted(set(re.findall(r"\bORVIK_[A-Z0-9_]+", help_text)))


def help_default_server(help_text):
    m = re.search(r"^\s+--server\b.*?(https?://[^\s)）]+)", help_text, re.M)
    return m.group(1) if m else ""


def readme_options(readme_text):
    """Rows of the README's option table: a list of (option, environment, default, meaning)."""
    rows, in_table = [], False
    for line in readme_text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells and [c.lower() for c in cells] == ["option", "environment", "default", "meaning"]:
            in_table = True
            continue
        if not in_table:
            continue
        if not cells:
            break
        if set("".join(cells)) <= set("-: "):
            continue
        m = re.fullmatch(r"`--([a-z][a-z0-9-]*)`", cells[0])
        if m and len(cells) == 4:
            rows.append((m.group(1), cells[1].strip("`"), cells[2], cells[3]))
    return rows


def readme_commands(readme_text):
    """{command: (arguments, description)} from the indented block under "## Commands"."""
    m = re.search(r"^## Commands\n(.*?)(?=^\S)", readme_text, re.M | re.S)
    cmds = {}
    if not m:
        return cmds
    for line in m.group(1).splitlines():
        lm = re.match(rf"^ {{4}}{re.escape(PROGRAM)} (\S+)(.*)$", line)
        if not lm:
            continue
        parts = re.split(r"\s{2,}", lm.group(2).strip(), maxsplit=1)
        args = parts[0] if parts else ""
        desc = parts[1] if len(parts) > 1 else ""
        if lm.group(1) == "version" and args.startswith("| "):
            # `version | help`: two commands on one line.
            cmds["version"] = ("", desc)
            cmds[args[2:].strip()] = ("", desc)
        else:
            cmds[lm.group(1)] = (args, desc)
    return cmds


def readme_summary(readme_text):
    """The README's first paragraph (what the program is), on one line."""
    m = re.search(r"^# .*?\n\n(.*?)\n\n", readme_text, re.S)
    return " ".join(m.group(1).split()) if m else ""


def source_date(source_dir):
    """The sources' date: SOURCE_DATE_EPOCH, else the last commit's, else today (UTC)."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit() and source_dir:
        try:
            epoch = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30,
                                   check=False).stdout.decode().strip()
        except OSError:
            epoch = ""
    t = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch.isdigit() \
        else datetime.datetime.now(datetime.timezone.utc)
    return t.strftime("%Y-%m-%d")


# What the two commands without options do, when the README's line does not say.
PLAIN_COMMANDS = {
    "version": "print the program's name, version and platform",
    "help": "print a short overview of the commands and options (in Japanese) on standard error",
}


# --- roff -----------------------------------------------------------------------------------

def esc(text, hyphens=False):
    """Plain text to roff: backslashes, non-ASCII as named glyphs, and (in code) minus signs."""
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ch == "-" and hyphens:
            out.append("\\-")
        elif ord(ch) > 127:
            out.append(f"\\[u{ord(ch):04X}]")
        else:
            out.append(ch)
    return "".join(out)


def inline(md):
    """Markdown inline text (`code` and **strong**) to roff."""
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", md)):
        if i % 2:
            out.append("\\fB" + esc(part, hyphens=True) + "\\fR")
        else:
            part = esc(part)
            part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
            out.append(part)
    return "".join(out)


def line_safe(text):
    """A text line must not start with a control character."""
    return "\\&" + text if text[:1] in (".", "'") else text


def synopsis(cmds, help_cmds):
    lines = []
    order = help_cmds + [c for c in cmds if c not in help_cmds]
    for c in order:
        args = cmds.get(c, ("[options]", ""))[0]
        lines.append(".SY " + esc(PROGRAM, hyphens=True))
        lines.append(".B " + esc(c, hyphens=True))
        for a in re.findall(r"\[[^\]]*\]|\S+", args):
            lines.append(line_safe(styled_arg(a)))
        lines.append(".YS")
    return "\n".join(lines)


def styled_arg(a):
    """`[--out F]` → [\\fB\\-\\-out\\fR \\fIF\\fR]; `<ID>` → \\fIID\\fR; `[options]` → [\\fIoptions\\fR]."""
    if a.startswith("[") and a.endswith("]"):
        return "[" + " ".join(styled_arg(x) for x in a[1:-1].split()) + "]"
    if a.startswith("<") and a.endswith(">"):
        return "\\fI" + esc(a[1:-1]) + "\\fR"
    if a.startswith("-"):
        return "\\fB" + esc(a, hyphens=True) + "\\fR"
    return "\\fI" + esc(a) + "\\fR"


def commands_section(cmds, help_cmds):
    lines = []
    order = help_cmds + [c for c in cmds if c not in help_cmds]
    for c in order:
        desc = cmds.get(c, ("", ""))[1] or PLAIN_COMMANDS.get(c, "")
        lines.append(".TP")
        lines.append(".B " + esc(c, hyphens=True))
        lines.append(line_safe(inline(desc[:1].upper() + desc[1:] + ".")) if desc else "")
    return "\n".join(l for l in lines if l)


def options_section(rows, values, default_server):
    lines = []
    for name, envvar, default, meaning in rows:
        lines.append(".TP")
        lines.append(f"\\fB\\-\\-{esc(name, hyphens=True)}\\fR \\fI{esc(values.get(name, 'value'))}\\fR")
        text = meaning[:1].upper() + meaning[1:]
        text = text.rstrip(".") + "."
        if default == "build setting" and default_server:
            default = f"`{default_server}`"
        if default:
            text += f" Default: {default}."
        if envvar:
            text += f" Environment: `{envvar}`."
        lines.append(line_safe(inline(text)))
    return "\n".join(lines)


def environment_section(rows):
    lines = []
    for name, envvar, _, _ in rows:
        if envvar:
            lines.append(".TP")
            lines.append(".B " + esc(envvar, hyphens=True))
            lines.append(f"Default for \\fB\\-\\-{esc(name, hyphens=True)}\\fR.")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--template", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--source-dir", default="")
    a = ap.parse_args()

    help_text = run_program(a.program, "help")
    version = program_version(run_program(a.program, "version"))
    with open(a.readme, encoding="utf-8") as f:
        readme = f.read()
    with open(a.template, encoding="utf-8") as f:
        page = f.read()

    hcmds = help_commands(help_text)
    rows = readme_options(readme)
    fill = {
        "@VERSION@": version,
        "@DATE@": source_date(a.source_dir),
        "@DESCRIPTION@": line_safe(inline(readme_summary(readme))),
        "@SYNOPSIS@": synopsis(readme_commands(readme), hcmds),
        "@COMMANDS@": commands_section(readme_commands(readme), hcmds),
        "@OPTIONS@": options_section(rows, help_options(help_text), help_default_server(help_text)),
        "@ENVIRONMENT@": environment_section(rows),
    }
    for k, v in fill.items():
        page = page.replace(k, v)
    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(page)
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
