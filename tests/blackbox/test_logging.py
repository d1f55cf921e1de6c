"""The log as operators meet it: priorities the journal can filter on, and log files that
logrotate can move away while the service runs."""

import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import ROOT, Service, wait_for

PRIORITY = {"DEBUG": 7, "INFO": 6, "WARN": 4, "ERROR": 3, "FATAL": 2}
ENTRY_START = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t([A-Z]+)\t")
PRIVATE_JOURNAL = ROOT / "scripts" / "private-journal.sh"
JOURNALD = "/lib/systemd/systemd-journald"


def entries(text):
    """The log's entries: a line that starts with a time stamp, and the stack lines under it."""
    out = []
    for line in text.splitlines():
        if ENTRY_START.match(line) or not out:
            out.append(line)
        else:
            out[-1] += "\n" + line
    return out


def journal_form(entry):
    level = ENTRY_START.match(entry).group(2)
    return "<%d>%s" % (PRIORITY[level], entry.replace("\n", "\\n"))


def start_with_stdout_stream(root, stream, env):
    """The service with standard output (and error) on `root`/service.out and JOURNAL_STREAM set
    to `stream(stat of that file)`."""
    root.mkdir(parents=True)
    out = root / "service.out"
    out.touch()  # the service's stdout: Service truncates it, the inode stays
    st = os.stat(out)
    return Service(root, env=dict(env, JOURNAL_STREAM=stream(st)))


@pytest.mark.parametrize("stream, journal", [
    (lambda st: "%d:%d" % (st.st_dev, st.st_ino), True),
    (lambda st: "%d:%d" % (st.st_dev, st.st_ino + 1), False),
    (lambda st: "%d:%d" % (st.st_dev + 1, st.st_ino), False),
    (lambda st: "%d" % st.st_ino, False),
], ids=["stdout", "other-inode", "other-device", "malformed"])
def test_stdout_takes_the_journal_form_only_when_it_is_the_journal(tmp_path, stream, journal):
    root = tmp_path / "svc"
    log_file = root / "logs" / "service.log"
    # Debug mode: warn and error entries carry multi-line stacks.
    env = {"DEBUG": "true", "KORVANE_PROXY_LOG_FILE_PATHS": "stdout,%s" % log_file,
           "KORVANE_PROXY_LOG_LEVEL": "loud", "NOTIFY_SOCKET": str(tmp_path / "nobody.sock")}
    svc = start_with_stdout_stream(root, stream, env)
    try:
        assert svc.request("GET", "/health").status == 200
    finally:
        assert svc.stop() == 0
    plain = log_file.read_text()
    out = svc.output()
    assert "\tWARN\t" in plain and "\tERROR\t" in plain and "\tDEBUG\t" in plain
    if not journal:
        assert out == plain
        return
    # One line per entry, each prefixed with its priority; the file keeps the plain form.
    want = "".join(journal_form(e) + "\n" for e in entries(plain))
    assert out == want
    assert len(out.splitlines()) < len(plain.splitlines())  # stacks were folded in


@pytest.mark.skipif(not (os.access(JOURNALD, os.X_OK) and shutil.which("systemd-cat")
                         and shutil.which("journalctl")),
                    reason="systemd-journald, systemd-cat or journalctl is missing")
def test_a_real_journal_keeps_each_entry_whole_at_its_priority(tmp_path):
    journal = tmp_path / "journal"
    journal.mkdir()
    env = {"DEBUG": "true", "KORVANE_PROXY_LOG_LEVEL": "loud",
           "NOTIFY_SOCKET": str(tmp_path / "nobody.sock")}
    svc = Service(tmp_path / "svc", env=env, wrap=[str(PRIVATE_JOURNAL), str(journal)],
                  wait_ready=False)

    def read(*args):
        r = subprocess.run(["journalctl", "-D", str(journal), "-o", "json", "--no-pager",
                            "SYSLOG_IDENTIFIER=korvane-agent-proxy", *args],
                           capture_output=True, timeout=30)
        found = []
        for line in r.stdout.decode().splitlines():
            record = json.loads(line)
            message = record["MESSAGE"]
            if isinstance(message, list):  # journalctl writes unusual bytes as numbers
                message = bytes(message).decode("utf-8", "replace")
            found.append((int(record["PRIORITY"]), message))
        return found

    try:
        assert wait_for(lambda: any("\tListening on " in m for _, m in read()), 15.0), \
            svc.output()
    finally:
        assert svc.stop() == 0, svc.output()
    stored = read()
    assert stored
    for priority, message in stored:
        m = ENTRY_START.match(message)
        assert m, message  # no entry is a piece of another one's stack
        assert priority == PRIORITY[m.group(2)], message
    warn = [m for p, m in stored if 'ignoring KORVANE_PROXY_LOG_LEVEL="loud"' in m]
    assert len(warn) == 1 and "\\n" in warn[0]  # its stack is in the same entry
    # What an operator filters for: warnings and worse, and nothing else.
    serious = read("-p", "warning")
    assert {m for _, m in serious} == {m for p, m in stored if p <= 4}
    assert any(re.search(r"\tERROR\t.*\tFailed to notify systemd: ", m) for _, m in serious)
    assert any(m == warn[0] for _, m in serious)


def test_sighup_reopens_the_log_file_and_the_service_serves_on(service, tmp_path):
    logs = tmp_path / "logs"
    log_file = logs / "service.log"
    svc = service(env={"KORVANE_PROXY_LOG_FILE_PATHS": "stdout,%s" % log_file})
    reopened = "\tINFO\tSignal hangup received. Log files reopened."
    for n in (1, 2):  # a second rotation works like the first
        log_file.rename(logs / ("service.log.%d" % n))
        svc.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: log_file.exists() and reopened in log_file.read_text()), \
            svc.output()
        assert svc.request("GET", "/health").status == 200
    assert svc.stop() == 0
    first, second, current = [(logs / name).read_text()
                              for name in ("service.log.1", "service.log.2", "service.log")]
    # Each file holds what was written while it was the log; the reopen line opens the next.
    assert "\tListening on " in first and reopened not in first
    assert second.count(reopened) == 1 and current.count(reopened) == 1
    assert "Signal terminated received. Initiating graceful shutdown." in current
    # Nothing lost or doubled across the rotations: standard output saw the same, in order.
    assert svc.output() == first + second + current
