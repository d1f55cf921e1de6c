"""The Debian package as an operator gets it: built by dpkg-buildpackage, checked by lintian,
installed into a throwaway root with its maintainer scripts, reinstalled and purged there; and
`make install`, which must install the same set of files.

The package is built once into build/deb (`make deb`) and reused while it is newer than every
file it is built from, so the sanitizer runs of the suite do not build it again."""

import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY, ROOT

DEB_DIR = ROOT / "build" / "deb"
PKG = "korvane-agent-proxy"
TOOLS = ("dpkg-buildpackage", "dpkg-deb", "lintian", "systemd-sysusers", "readelf")
pytestmark = pytest.mark.skipif(
    any(shutil.which(t) is None for t in TOOLS),
    reason="packaging tools missing (scripts/deps.sh installs them)")

# Lintian warnings the package keeps on purpose; anything else is a fault.
KEPT_WARNINGS = {
    # The environment file holds the API key: root-only is the point.
    "non-standard-file-perm",
}


def changelog_version():
    first = (ROOT / "debian" / "changelog").read_text().splitlines()[0]
    return re.match(r"\S+ \(([^)]+)\)", first).group(1)


def newest_input():
    files = [ROOT / "CMakeLists.txt", ROOT / "Makefile"]
    for d in ("src", "debian", "packaging", "docs"):
        files += [p for p in (ROOT / d).rglob("*") if p.is_file()]
    return max(p.stat().st_mtime for p in files)


def build_debs():
    """The package and its -dbgsym package for the newest changelog entry, built unless
    build/deb holds them newer than every input."""
    version = changelog_version()
    deb = DEB_DIR / ("%s_%s_amd64.deb" % (PKG, version))
    dbgsym = DEB_DIR / ("%s-dbgsym_%s_amd64.deb" % (PKG, version))
    if not (deb.exists() and dbgsym.exists() and deb.stat().st_mtime > newest_input()):
        env = dict(os.environ)
        # Unoptimised: the test checks the packaging, and this keeps the build to a few minutes.
        env["DEB_BUILD_OPTIONS"] = "noopt nocheck"
        if shutil.which("ccache"):
            env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
            env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
        log = ROOT / "build" / "deb-build.log"
        log.parent.mkdir(exist_ok=True)
        with open(log, "wb") as out:
            r = subprocess.run(["make", "--no-print-directory", "deb"], cwd=ROOT, env=env,
                               stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               timeout=1800)
        assert r.returncode == 0, "make deb failed:\n" + log.read_text()[-4000:]
    assert deb.exists() and dbgsym.exists(), sorted(p.name for p in DEB_DIR.glob("*"))
    return deb, dbgsym


@pytest.fixture(scope="module")
def debs():
    return build_debs()


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_lintian_finds_no_error_and_only_kept_warnings(debs):
    deb, _ = debs
    r = subprocess.run(["lintian", "--fail-on", "error", "--display-level", ">=warning",
                        str(deb)], capture_output=True, text=True, timeout=600)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    tags = set(re.findall(r"^[EW]: %s[^:]*: (\S+)" % PKG, out, re.M))
    assert not re.search(r"^E: ", out, re.M), out
    assert tags <= KEPT_WARNINGS, out


def test_binary_is_stripped_shared_and_versioned(debs, tmp_path):
    deb, dbgsym = debs
    assert deb_field(deb, "Version") == changelog_version()
    depends = deb_field(deb, "Depends")
    # Security updates of these reach the service through the package manager.
    for lib in ("libssl3", "libpaho-mqtt1.3", "libstdc++6"):
        assert re.search(r"\b%s\b" % re.escape(lib), depends), depends
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "pkg")], check=True)
    binary = tmp_path / "pkg" / "usr" / "bin" / PKG
    dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                             check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert {"libssl.so.3", "libcrypto.so.3", "libpaho-mqtt3as.so.1",
            "libstdc++.so.6"} <= needed, needed
    sections = subprocess.run(["readelf", "-S", "-W", str(binary)], capture_output=True,
                              text=True, check=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    # The version the start-up line shows is the package's, never "unknown": it is built in as
    # a string of its own.
    assert b"\0" + changelog_version().encode() + b"\0" in binary.read_bytes()
    # The symbols went to the -dbgsym package.
    listing = subprocess.run(["dpkg-deb", "-c", str(dbgsym)], capture_output=True, text=True,
                             check=True).stdout
    # Under a 20-byte (SHA-1) build ID: two hex digits of folder, 38 of file name.
    assert re.search(r"\./usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]{38}\.debug$", listing,
                     re.M), listing
    notes = subprocess.run(["readelf", "-n", str(binary)], capture_output=True, text=True,
                           check=True).stdout
    assert re.search(r"Build ID: [0-9a-f]{40}$", notes, re.M), notes


# --- installation into a throwaway root ------------------------------------------------------

SHIM = """#!/bin/sh
echo "$(basename "$0") $*" >> "%s"
exit 0
"""


class ThrowawayRoot:
    """A root folder with an empty dpkg database. Maintainer scripts run outside it with
    DPKG_ROOT set (dpkg --force-script-chrootless); systemctl and deb-systemd-invoke are stand-ins
    that only record their calls, so nothing reaches the services of the machine the test runs
    on."""

    def __init__(self, path):
        self.path = Path(path)
        admin = self.path / "var" / "lib" / "dpkg"
        for d in ("info", "updates", "triggers"):
            (admin / d).mkdir(parents=True)
        (admin / "status").touch()
        (admin / "available").touch()
        (self.path / "var" / "log").mkdir(parents=True, exist_ok=True)
        self.calls = self.path.parent / (self.path.name + "-calls.log")
        shims = self.path.parent / (self.path.name + "-shims")
        shims.mkdir()
        for name in ("systemctl", "deb-systemd-invoke"):
            (shims / name).write_text(SHIM % self.calls)
            (shims / name).chmod(0o755)
        self.env = dict(os.environ, PATH="%s:/usr/sbin:/usr/bin:/sbin:/bin" % shims)

    def dpkg(self, *args):
        r = subprocess.run(["dpkg", "--root=%s" % self.path, "--force-script-chrootless",
                            "--force-depends", *args], capture_output=True, text=True,
                           env=self.env, stdin=subprocess.DEVNULL, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout + r.stderr

    def __truediv__(self, rel):
        return self.path / rel.lstrip("/")

    def account(self, db, name):
        for line in (self / ("/etc/" + db)).read_text().splitlines():
            fields = line.split(":")
            if fields[0] == name:
                return fields
        return None


def mode(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


@pytest.fixture(scope="module")
def installed(debs, tmp_path_factory):
    """Installed over a secrets folder made by hand, root-only, holding a secret, as an
    operator who followed the old instructions has it."""
    root = ThrowawayRoot(tmp_path_factory.mktemp("pkgroot") / "root")
    secrets = root / "/etc/korvane-agent-proxy"
    secrets.mkdir(parents=True, mode=0o700)
    (secrets / "jwt-secret").write_text("s3cret\n")
    (secrets / "jwt-secret").chmod(0o600)
    root.dpkg("-i", str(debs[0]))
    return root


def test_system_user_and_group_are_created(installed):
    user = installed.account("passwd", PKG)
    group = installed.account("group", PKG)
    assert user and group, (installed / "/etc/passwd").read_text()
    assert 0 < int(user[2]) < 1000 and user[3] == group[2]
    assert user[6] in ("/usr/sbin/nologin", "/sbin/nologin")


def test_files_and_modes(installed):
    gid = int(installed.account("group", PKG)[2])
    expected = {
        "/usr/bin/korvane-agent-proxy": (0o755, 0, 0),
        "/lib/systemd/system/korvane-agent-proxy.service": (0o644, 0, 0),
        "/lib/systemd/system/korvane-agent-proxy.socket": (0o644, 0, 0),
        "/usr/lib/sysusers.d/korvane-agent-proxy.conf": (0o644, 0, 0),
        "/etc/default/korvane-agent-proxy": (0o600, 0, 0),
        "/etc/logrotate.d/korvane-agent-proxy": (0o644, 0, 0),
        "/usr/share/man/man8/korvane-agent-proxy.8.gz": (0o644, 0, 0),
        "/usr/share/doc/korvane-agent-proxy/api.yaml": (0o644, 0, 0),
        # The hand-made folder and its secret were opened to the service's group only.
        "/etc/korvane-agent-proxy": (0o750, 0, gid),
        "/etc/korvane-agent-proxy/jwt-secret": (0o640, 0, gid),
    }
    got = {path: mode(installed / path) for path in expected}
    assert got == expected
    conffiles = (installed / "/var/lib/dpkg/info/korvane-agent-proxy.conffiles").read_text()
    assert set(conffiles.split()) >= {"/etc/default/korvane-agent-proxy",
                                      "/etc/logrotate.d/korvane-agent-proxy"}


def test_socket_and_service_are_enabled(installed):
    wants = installed / "/etc/systemd/system"
    for target, unit in (("sockets.target.wants", "korvane-agent-proxy.socket"),
                         ("multi-user.target.wants", "korvane-agent-proxy.service")):
        link = wants / target / unit
        assert link.is_symlink(), sorted(str(p) for p in wants.rglob("*"))
        assert os.readlink(link) == "/lib/systemd/system/" + unit


def test_installed_units_verify(installed, tmp_path):
    units = installed / "/lib/systemd/system"
    service = (units / "korvane-agent-proxy.service").read_text()
    assert "\nExecStart=/usr/bin/korvane-agent-proxy\n" in service
    # Verified with ExecStart pointing into the throwaway root, where the binary is.
    (tmp_path / "korvane-agent-proxy.service").write_text(service.replace(
        "ExecStart=/usr/bin/", "ExecStart=%s/" % (installed / "/usr/bin")))
    shutil.copy(units / "korvane-agent-proxy.socket", tmp_path)
    env = dict(os.environ, MANPATH=str(installed / "/usr/share/man"))
    r = subprocess.run(["systemd-analyze", "verify", str(tmp_path / "korvane-agent-proxy.service"),
                        str(tmp_path / "korvane-agent-proxy.socket")],
                       capture_output=True, text=True, env=env, timeout=60)
    out = r.stdout + r.stderr
    if r.returncode != 0 and re.search(r"sysinit\.target|Failed to (initialize|connect)|"
                                       r"System has not been booted", out):
        pytest.skip("systemd-analyze cannot run here: " + out.strip().splitlines()[0])
    assert r.returncode == 0 and out.strip() == "", out


def test_logrotate_file_parses(installed, tmp_path):
    if shutil.which("logrotate") is None:
        pytest.skip("logrotate is not installed")
    conf = installed / "/etc/logrotate.d/korvane-agent-proxy"
    text = conf.read_text()
    for word in ("daily", "rotate 14", "compress", "postrotate",
                 "systemctl reload korvane-agent-proxy.service"):
        assert word in text
    r = subprocess.run(["logrotate", "--debug", "--state", str(tmp_path / "state"), str(conf)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "error" not in (r.stdout + r.stderr).lower(), r.stdout + r.stderr


def settings_in_source():
    names = set()
    for p in (ROOT / "src").rglob("*.cpp"):
        names |= set(re.findall(r'"(KORVANE_PROXY_[A-Z_]+|VELMORA_API_URL|DEBUG)"',
                                p.read_text()))
    return names


def test_manual_page_lists_every_setting_signal_and_status(installed):
    r = subprocess.run(["man", "--warnings", "-l", str(installed / "/usr/share/man/man8/"
                                                        "korvane-agent-proxy.8.gz")],
                       capture_output=True, text=True, env=dict(os.environ, MANWIDTH="200"),
                       timeout=60)
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr
    page = r.stdout
    settings = settings_in_source() | {"KORVANE_PROXY_MAX_BODY_BYTES",
                                       "KORVANE_PROXY_HEADER_TIMEOUT",
                                       "KORVANE_PROXY_BODY_TIMEOUT",
                                       "KORVANE_PROXY_IDLE_TIMEOUT"}
    assert len(settings) > 20
    missing = sorted(s for s in settings if s not in page)
    assert not missing, missing
    for word in ("SIGTERM", "SIGINT", "SIGHUP", "--version", "--help",
                 "/etc/korvane-agent-proxy/jwt-secret", "/etc/default/korvane-agent-proxy",
                 "/var/log/korvane-agent-proxy/korvane-agent-proxy.log"):
        assert word in page, word
    statuses = page[page.index("EXIT STATUS"):]
    for status in ("0", "1", "2"):
        assert re.search(r"^\s+%s\s" % status, statuses, re.M), status


def test_reinstall_keeps_the_operators_modes_then_purge_cleans_up(installed, debs):
    # Each step depends on the one before, so they run as one story on the shared root.
    secrets = installed / "/etc/korvane-agent-proxy"
    secrets.chmod(0o710)
    (installed / "/etc/default/korvane-agent-proxy").write_text("KORVANE_PROXY_API_KEY=k\n")
    installed.dpkg("-i", str(debs[0]))  # an upgrade, as far as the scripts can tell
    assert mode(secrets)[0] == 0o710
    assert (installed / "/etc/default/korvane-agent-proxy").read_text() == \
        "KORVANE_PROXY_API_KEY=k\n"
    assert sum(1 for line in (installed / "/etc/passwd").read_text().splitlines()
               if line.startswith(PKG + ":")) == 1

    logs = installed / "/var/log/korvane-agent-proxy"
    logs.mkdir()
    (logs / "korvane-agent-proxy.log").write_text("a line\n")
    installed.dpkg("--purge", PKG)
    assert not (installed / "/usr/bin/korvane-agent-proxy").exists()
    assert not (installed / "/etc/default/korvane-agent-proxy").exists()
    assert not logs.exists()
    assert not list((installed / "/etc/systemd/system").rglob("korvane-agent-proxy.*"))
    # The provisioned secret and the system user stay.
    assert (secrets / "jwt-secret").read_text() == "s3cret\n"
    assert installed.account("passwd", PKG)


def test_fresh_install_creates_the_secrets_folder_and_a_random_secret(debs, tmp_path):
    made = []
    for n in range(2):
        root = ThrowawayRoot(tmp_path / ("root%d" % n))
        root.dpkg("-i", str(debs[0]))
        uid, gid = int(root.account("passwd", PKG)[2]), int(root.account("group", PKG)[2])
        assert mode(root / "/etc/korvane-agent-proxy") == (0o750, 0, gid)
        secret = root / "/etc/korvane-agent-proxy/jwt-secret"
        # 32 random bytes as 64 hex digits, for the service's user alone.
        assert mode(secret) == (0o600, uid, gid)
        assert re.fullmatch(r"[0-9a-f]{64}\n", secret.read_text()), secret.read_text()
        assert sorted(p.name for p in secret.parent.iterdir()) == ["jwt-secret"]
        made.append(secret.read_text())
        # An upgrade keeps it.
        root.dpkg("-i", str(debs[0]))
        assert secret.read_text() == made[-1]
        # Purge keeps the secret, so the folder stays; the user stays too.
        root.dpkg("--purge", PKG)
        assert secret.read_text() == made[-1]
    assert made[0] != made[1]


@pytest.mark.parametrize("kind", ["empty", "link"])
def test_an_existing_secret_of_any_kind_is_never_replaced(debs, tmp_path, kind):
    root = ThrowawayRoot(tmp_path / "root")
    secrets = root / "/etc/korvane-agent-proxy"
    secrets.mkdir(parents=True, mode=0o750)
    secret = secrets / "jwt-secret"
    if kind == "empty":
        secret.write_text("")
    else:
        secret.symlink_to("/run/secrets/jwt")  # provisioned elsewhere, not there yet
    root.dpkg("-i", str(debs[0]))
    if kind == "empty":
        assert secret.read_text() == "" and not secret.is_symlink()
    else:
        assert os.readlink(secret) == "/run/secrets/jwt"
    assert sorted(p.name for p in secrets.iterdir()) == ["jwt-secret"]


# --- what the maintainer scripts ask of systemd ----------------------------------------------

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> "%s"
exit 0
"""


def systemd_calls(debs, tmp_path, steps):
    """Runs the package's maintainer scripts' systemd parts as on a machine that runs systemd,
    with deb-systemd-invoke, deb-systemd-helper and systemctl standing in (they record their
    calls), and returns the calls. Only what debhelper generated runs: the package's own steps
    (accounts, folders, the secret) would change this machine. `steps` are (script, args)."""
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(debs[0]), str(control)], check=True)
    calls = tmp_path / "calls.log"
    calls.touch()
    shims = tmp_path / "shims"
    shims.mkdir()
    for name in ("systemctl", "deb-systemd-invoke", "deb-systemd-helper"):
        (shims / name).write_text(RECORDER % calls)
        (shims / name).chmod(0o755)
    script = ["set -e"]
    for name, args in steps:
        path = control / name
        if not path.exists():
            continue
        text = path.read_text()
        generated = re.findall(r"^# Automatically added by dh_installsystemd.*?\n(.*?)"
                               r"^# End automatically added section", text, re.M | re.S)
        for block in generated:
            script.append("set -- %s\n%s" % (args, block))
    # A /run of its own in which /run/systemd/system exists, as under systemd.
    wrapped = "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && sh -c \"$0\""
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", wrapped,
                        "\n".join(script)], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PATH="%s:/usr/sbin:/usr/bin:/sbin:/bin" % shims))
    assert r.returncode == 0, r.stdout + r.stderr
    return calls.read_text().splitlines()


@pytest.mark.skipif(os.geteuid() != 0, reason="a private /run needs root")
def test_an_upgrade_never_stops_the_socket_and_restarts_the_service_last(debs, tmp_path):
    # dpkg's order for an upgrade from 1.0.0: old prerm, new preinst, unpack, old postrm,
    # new postinst.
    calls = systemd_calls(debs, tmp_path, [("prerm", "upgrade 9.9"), ("preinst", "upgrade 1.0.0"),
                                           ("postrm", "upgrade 9.9"),
                                           ("postinst", "configure 1.0.0")])
    invoked = [c for c in calls if c.startswith("deb-systemd-invoke ")]
    assert not [c for c in calls if " stop " in c], calls
    # After the new files are in place: the service restarted, the socket only started (which
    # leaves a running socket as it is).
    assert invoked == ["deb-systemd-invoke start korvane-agent-proxy.socket",
                       "deb-systemd-invoke restart korvane-agent-proxy.service"] or \
        invoked == ["deb-systemd-invoke restart korvane-agent-proxy.service",
                    "deb-systemd-invoke start korvane-agent-proxy.socket"], calls
    assert "systemctl --system daemon-reload" in calls


@pytest.mark.skipif(os.geteuid() != 0, reason="a private /run needs root")
def test_removal_stops_both_units(debs, tmp_path):
    calls = systemd_calls(debs, tmp_path, [("prerm", "remove")])
    assert sorted(c for c in calls if c.startswith("deb-systemd-invoke ")) == [
        "deb-systemd-invoke stop korvane-agent-proxy.service",
        "deb-systemd-invoke stop korvane-agent-proxy.socket"], calls


@pytest.mark.skipif(os.geteuid() != 0, reason="a private /run needs root")
def test_first_installation_starts_both_units(debs, tmp_path):
    calls = systemd_calls(debs, tmp_path, [("preinst", "install"), ("postinst", "configure")])
    assert sorted(c for c in calls if c.startswith("deb-systemd-invoke ")) == [
        "deb-systemd-invoke start korvane-agent-proxy.service",
        "deb-systemd-invoke start korvane-agent-proxy.socket"], calls
    assert "deb-systemd-helper enable korvane-agent-proxy.socket" in calls
    assert "deb-systemd-helper enable korvane-agent-proxy.service" in calls


# --- make install ----------------------------------------------------------------------------

def installed_files(top):
    return {"/" + str(p.relative_to(top)) for p in Path(top).rglob("*") if not p.is_dir()}


def test_make_install_installs_what_the_package_installs(debs, tmp_path):
    if not BINARY.exists():
        pytest.skip("the service is not built")
    dest = tmp_path / "dest"
    make = ["make", "--no-print-directory", "-C", str(ROOT), "install-files",
            "BUILD_DIR=%s" % BINARY.parent, "DESTDIR=%s" % dest, "PREFIX=/opt/kap",
            "INSTALL_STRIP="]
    subprocess.run(make, check=True, capture_output=True, timeout=120)

    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(tmp_path / "pkg")], check=True)
    packaged = set()
    for path in installed_files(tmp_path / "pkg"):
        if path.startswith("/usr/share/doc/korvane-agent-proxy/") and \
                not path.endswith("api.yaml"):
            continue  # changelog and copyright come from the package build itself
        path = re.sub(r"\.gz$", "", path)
        path = re.sub(r"^/lib/systemd/", "/usr/lib/systemd/", path)
        packaged.add(re.sub(r"^/usr/", "/opt/kap/", path))
    assert installed_files(dest) == packaged

    service = (dest / "opt/kap/lib/systemd/system/korvane-agent-proxy.service").read_text()
    assert "\nExecStart=/opt/kap/bin/korvane-agent-proxy\n" in service
    assert mode(dest / "etc/default/korvane-agent-proxy")[0] == 0o600

    # An environment file already there is the operator's.
    (dest / "etc/default/korvane-agent-proxy").write_text("KORVANE_PROXY_API_KEY=mine\n")
    subprocess.run(make, check=True, capture_output=True, timeout=120)
    assert (dest / "etc/default/korvane-agent-proxy").read_text() == \
        "KORVANE_PROXY_API_KEY=mine\n"


def test_make_deb_installs_only_build_dependencies_and_touches_no_service():
    r = subprocess.run(["make", "--no-print-directory", "-n", "-C", str(ROOT), "deb"],
                       capture_output=True, text=True, check=True, timeout=60)
    plan = r.stdout
    assert "scripts/build-deps.sh" in plan and "dpkg-buildpackage" in plan
    assert "scripts/deps.sh" not in plan
    script = (ROOT / "scripts" / "build-deps.sh").read_text()
    assert "apt-get build-dep" in script and "dpkg-checkbuilddeps" in script
    for text in (plan, script):
        assert "systemctl" not in text and "service " not in text


def test_make_install_runs_no_package_manager_and_stops_no_service():
    r = subprocess.run(["make", "--no-print-directory", "-n", "-C", str(ROOT), "install",
                        "DESTDIR=/nonexistent-dest"], capture_output=True, text=True, check=True,
                       timeout=60)
    plan = r.stdout
    assert "--target korvane-agent-proxy" in plan and "-DKAP_BUILD_TESTS=OFF" in plan
    for forbidden in ("apt-get", "deps.sh", "systemctl stop", "systemctl restart",
                      "systemctl start", "dpkg -i"):
        assert forbidden not in plan, forbidden
