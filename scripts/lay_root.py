#!/usr/bin/env python3
"""Lays out and configures installation roots of corvagent and its nginx front end.

An installation root holds (see packaging/CMakeLists.txt for what `cmake --install` puts there):
  bin/                 the programs and their libraries; bin/plugins/ the plug-ins
  bin/nginx/conf/      nginx.conf (HTTPS and FastCGI ports), the certificate and its key (0600), pkt_en.dat
  conf/agent_cfg.xml   FastCGI port, user name, password hash and salt, task worker count, the key password
                       encrypted (0600); conf/pluginmgr.xml the manifest
  log/ db/ tmp/        owner-only
The product's own files are read and written only by the product's programs: `corvsetup` (bin/, beside corvsign)
reads and lays down the ports of nginx.conf and agent_cfg.xml, creates the configuration with the agent user and
a fresh password that the password policy accepts (stored only as its PBKDF2 hash with its salt), and stores a
fresh certificate key password encrypted under the root's key store (agent_cfg.xml, where `corvcli startnginx`
reads it, and bin/nginx/conf/pkt_en.dat) with nginx.conf naming the password file that the start script writes
for the moment nginx loads its configuration; it also tells whether a key file is encrypted as nginx reads it, and
whether nginx serves HTTPS with a certificate and key as it would load them (a TLS handshake in memory). This
script keeps the order of the steps, the openssl tool's certificate and key, the signatures (corvsign), the database
tables (corvshift) and the messages.

Commands:
  configure ROOT   gives an installed root what belongs to this host alone: the agent user with a fresh
                   password (shown once), a self-signed certificate whose key is encrypted under a fresh key
                   password (shown once), creating only what is missing; then signs the product scripts
                   installed in its bin (again on every call: an install may have replaced them) and creates
                   the database tables that are missing (corvshift table). A root whose listen address the
                   product changed (corvcli chgbindip) configures again as it is.
  run-root ROOT    prepares the run command's root (scripts/run.sh): a new or empty folder is marked as the
                   run command's own, installed from a build tree and configured; the run command's own root
                   from an earlier run is kept as it is (password, key store, database, logs), only its
                   programs are installed again; any other non-empty folder is refused and left untouched. Each
                   password it makes is recorded in the root as not shown (NOT_SHOWN) until the run command has
                   shown it (or this script, with the message of a failure).
  state ROOT       prints absent, empty, run-root or foreign.

The end-to-end tests lay out roots in temporary folders with lay_root(), with the build's corvsetup.
"""
import argparse
import errno
import json
import os
import shlex
import shutil
import socket
import stat
import subprocess
import sys

DEFAULT_HTTPS_PORT = 8443
DEFAULT_AGENT_PORT = 8091
DEFAULT_USER = "admin"

# The run command's mark on the roots it lays out: this file, holding exactly this text. Only a folder that
# carries it is ever started again by the run command; every other non-empty folder is refused.
RUN_ROOT_MARK = ".corvagent-run-root"
RUN_ROOT_MARK_TEXT = ("corvagent run root\n"
                      "Laid out by scripts/run.sh, which starts it again as it is on a later run.\n"
                      "To start afresh, remove this whole folder.\n")
# Beside the mark, a file for each password made for the root and not shown yet: created (and synced) just before the
# password is made, removed by the run command once it has shown it. One left behind (the run command killed, its
# terminal gone) tells every later run that nobody saw that password.
NOT_SHOWN = {"agent": ".corvagent-run-root.agent-password-not-shown",
             "key": ".corvagent-run-root.key-password-not-shown"}
NOT_SHOWN_TEXT = ("A password of this root (the one this file is named after) was made and not shown yet.\n"
                  "scripts/run.sh removes this file once it has shown it; left behind, nobody saw that password:\n"
                  "scripts/run.sh on this root says what to do.\n")


# The longest one run of the openssl tool may take: a key or a certificate takes it a second at most, and a key file
# reaches it only once the key check has judged it (which bounds the key derivation rounds it may ask for).
OPENSSL_SECONDS = 60


class RootError(Exception):
    """A root that cannot be used as asked; the message says why and what to do. made: the lines that show the
    passwords the call had made and stored before it failed (their only showing), by kind ("agent", "key");
    shown_records: the files to remove once those lines are shown (run-root's NOT_SHOWN files)."""

    def __init__(self, message, made=None):
        super().__init__(message)
        self.made = dict(made or {})
        self.shown_records = []


def run_setup(root, args, program=None):
    """Runs corvsetup (ROOT/bin's unless given: the tests run the build's) on the root; its standard output.
    A failure raises RootError with corvsetup's own message."""
    setup = program or os.path.join(root, "bin", "corvsetup")
    run = subprocess.run([setup] + [str(a) for a in args], env=dict(os.environ, CORV_ROOT=root),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise RootError("corvsetup %s on %s failed:\n%s" % (args[0], root, run.stderr.decode(errors="replace")))
    return run.stdout.decode()


def only_line(text):
    """The one line corvsetup printed (a password), without its line end."""
    lines = text.splitlines()
    if len(lines) != 1 or not lines[0]:
        raise RootError("corvsetup printed %d lines where one was expected." % len(lines))
    return lines[0]


def root_config(root, program=None):
    """What corvsetup show reads of a configured root: https_port and agent_port (ints), user, key_stored, and
    cert and key, the certificate nginx serves and its key (None when nginx.conf names none)."""
    text = run_setup(root, ["show"], program)
    shown = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    try:
        return {"https_port": int(shown["https_port"]), "agent_port": int(shown["agent_port"]),
                "user": shown["user"], "key_stored": shown["key_password"] == "stored",
                "cert": None if shown["certificate"] == "none" else shown["certificate"],
                "key": None if shown["key"] == "none" else shown["key"]}
    except (KeyError, ValueError):
        raise RootError("corvsetup show on %s answered what this script does not read:\n%s" % (root, text))


def run_openssl(args, passwords, what):
    """Runs the openssl tool with args, the passwords on its standard input (a line each, never on its command
    line), within OPENSSL_SECONDS; what it prints is discarded. A failure raises RootError: "<what> failed", with
    the tool's message."""
    try:
        run = subprocess.run(["openssl"] + args, input="".join(p + "\n" for p in passwords).encode(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=OPENSSL_SECONDS)
    except subprocess.TimeoutExpired:
        raise RootError("%s failed: the openssl tool did not finish within %d s." % (what, OPENSSL_SECONDS))
    except OSError as e:
        raise RootError("%s failed: the openssl tool cannot be run (%s)." % (what, e))
    if run.returncode != 0:
        raise RootError("%s failed (openssl, exit code %d):\n%s" %
                        (what, run.returncode, run.stderr.decode(errors="replace").strip()))


def remove_left(*paths):
    """Removes the files a step made beside the ones in use, where they are."""
    for path in paths:
        if os.path.lexists(path):
            os.unlink(path)


def make_beside(made, run):
    """Runs run(), which writes the files made beside the ones in use (a copy an ended run left is replaced), with
    owner-only modes from the start; a failure leaves none of them."""
    old_umask = os.umask(0o077)
    try:
        remove_left(*made)
        run()
    except (RootError, OSError):
        remove_left(*made)
        raise
    finally:
        os.umask(old_umask)


def make_cert(conf_dir, key_password=None):
    """A fresh self-signed certificate and key (owner-only from the start) in conf_dir; the certificate path.
    With key_password the key is encrypted under it (handed to openssl on its standard input). Both are made
    under other names and put in place key first, the certificate last: a certificate in place has its key. A
    certificate left there alone (called only when no pair is in place) goes first, so that a stop between the
    two renames leaves no certificate, and the next run makes a pair, never a new key beside an old certificate."""
    crt = os.path.join(conf_dir, "server.crt")
    key = os.path.join(conf_dir, "server.key")
    protect = ["-nodes"] if key_password is None else ["-passout", "stdin"]

    def run():
        run_openssl(["req", "-x509", "-newkey", "rsa:2048"] + protect +
                    ["-sha256", "-days", "30", "-subj", "/CN=localhost",
                     "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key + ".new",
                     "-out", crt + ".new"], [] if key_password is None else [key_password],
                    "Making a self-signed certificate in %s" % conf_dir)
        os.chmod(key + ".new", 0o600)
        os.chmod(crt + ".new", 0o644)
        if os.path.lexists(crt):
            os.unlink(crt)
        os.replace(key + ".new", key)
        os.replace(crt + ".new", crt)
    make_beside((key + ".new", crt + ".new"), run)
    return crt


def manifest(entries):
    """entries: (name, version, service, lazyload) tuples."""
    lines = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<Config>", "  <PluginList>"]
    for name, version, service, lazy in entries:
        lines.append("    <Plugin name=\"%s\" version=\"%s\" service=\"%s\" lazyload=\"%s\"/>"
                     % (name, version, service, lazy))
    lines += ["  </PluginList>", "</Config>", ""]
    return "\n".join(lines)


def lay_root(root, template, setup, https_port, agent_port, plugins=(), entries=(), user=DEFAULT_USER,
             workers=None):
    """Lays out a whole root without installing programs (the tests run the build's own; setup is the build's
    corvsetup, which writes the ports and the configuration as on an installed root); returns a dict with the
    password and the certificate path."""
    for sub in ("bin/plugins", "bin/nginx/conf", "bin/nginx/logs", "conf", "log", "tmp", "db"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(os.path.join(root, "conf", "pluginmgr.xml"), "w") as f:
        f.write(manifest(entries))
    for p in plugins:
        shutil.copy2(p, os.path.join(root, "bin", "plugins", os.path.basename(p)))
    shutil.copyfile(template, os.path.join(root, "bin", "nginx", "conf", "nginx.conf"))
    args = ["init", https_port, agent_port, user] + ([workers] if workers is not None else [])
    password = only_line(run_setup(root, args, setup))
    crt = make_cert(os.path.join(root, "bin", "nginx", "conf"))
    return {"password": password, "cert": crt, "user": user}


# ---------------------------------------------------------------------------------------------------------------
# Installed roots


def _paths(root):
    return {
        "root": root,
        "cfg": os.path.join(root, "conf", "agent_cfg.xml"),
        "nginx_conf": os.path.join(root, "bin", "nginx", "conf", "nginx.conf"),
        "crt": os.path.join(root, "bin", "nginx", "conf", "server.crt"),
        "key": os.path.join(root, "bin", "nginx", "conf", "server.key"),
        "db": os.path.join(root, "db"),
        "db_file": os.path.join(root, "db", "corvagent.db"),
    }


def root_state(root):
    """absent, empty, run-root (the run command's own: it carries the mark) or foreign (anything else)."""
    if not os.path.lexists(root):
        return "absent"
    if not os.path.isdir(root):
        return "foreign"
    entries = os.listdir(root)
    if not entries:
        return "empty"
    mark = os.path.join(root, RUN_ROOT_MARK)
    if os.path.isfile(mark) and not os.path.islink(mark):
        with open(mark, errors="replace") as f:
            if f.read(len(RUN_ROOT_MARK_TEXT) + 1) == RUN_ROOT_MARK_TEXT:
                return "run-root"
    return "foreign"


def configured_ports(root, program=None):
    """(HTTPS port, FastCGI port) of a configured root as corvsetup show reads them; (None, None) when its
    configuration cannot be read."""
    try:
        config = root_config(root, program)
    except (RootError, OSError):
        return None, None
    return config["https_port"], config["agent_port"]


def port_in_use(port):
    """True when something listens on 127.0.0.1:port (connections left in TIME_WAIT do not count)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return True
            raise
    return False


def create_tables(root, program=None):
    """Creates the agent's database tables where missing (corvshift table): a new root gets them, an existing
    one keeps its tables and rows. program is the corvshift to run, the root's own by default (the tests run
    the build's)."""
    shift = program or os.path.join(root, "bin", "corvshift")
    run = subprocess.run([shift, "table"], env=dict(os.environ, CORV_ROOT=root),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if run.returncode != 0:
        raise RootError("Creating the database tables of %s failed (see %s):\n%s" %
                        (root, os.path.join(root, "log", "corvshft.log"), run.stdout.decode(errors="replace")))


def sign_scripts(root, corvsign=None):
    """Signs the product scripts installed in ROOT/bin under the root's key store (corvsign, ROOT/bin's unless
    given, creates the key store on a new root). Run after every install: the scripts may have been replaced
    by newer ones."""
    sign = subprocess.run([corvsign or os.path.join(root, "bin", "corvsign")], env=dict(os.environ, CORV_ROOT=root),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if sign.returncode != 0:
        raise RootError("Signing the product scripts of %s failed (see %s):\n%s" %
                        (root, os.path.join(root, "log", "corvsign.log"), sign.stdout.decode(errors="replace")))


KEYFILE_MISSING = 3  # corvsetup keyfile's (and keypair's) exit code for a file that is not there


def setup_answer(root, args, answers, program=None):
    """corvsetup's answer to args (ROOT/bin's corvsetup unless given): its first line, one of answers ("missing" when
    a file it was given is not there), and the lines after it joined (the reason some answers come with; "" for
    none)."""
    setup = program or os.path.join(root, "bin", "corvsetup")
    run = subprocess.run([setup] + args, env=dict(os.environ, CORV_ROOT=root), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    if run.returncode == KEYFILE_MISSING:
        return "missing", ""
    if run.returncode != 0:
        raise RootError("corvsetup %s on %s failed:\n%s" % (args[0], root, run.stderr.decode(errors="replace")))
    lines = run.stdout.decode().strip().split("\n")
    if lines[0] not in answers:
        raise RootError("corvsetup %s on %s answered what this script does not read: %s" %
                        (args[0], root, "\n".join(lines)))
    return lines[0], " ".join(lines[1:])


def key_state(root, key, program=None):
    """What the key file holds as nginx reads it: "encrypted", "not encrypted", "no key" (no private key nginx reads:
    an empty file, a key in DER form), "legacy cipher" (a key encrypted with a cipher of openssl's legacy provider,
    which nginx does not read under any password) or "missing". corvsetup keyfile (ROOT/bin's unless given) decides,
    with the reader nginx loads its key with (a plain key under an encrypted label is plain)."""
    return setup_answer(root, ["keyfile", key], ("encrypted", "not encrypted", "no key", "legacy cipher"), program)[0]


# corvsetup keypair's answers that come with a line saying why.
PAIR_REFUSED_BY_TLS = ("key too small", "no signature", "not served")


def key_pair(root, crt, key, program=None):
    """Whether nginx serves HTTPS with the certificate and the key file as it would load them on the root: (answer,
    why). corvsetup keypair (ROOT/bin's unless given) decides with the TLS library nginx uses, the protocols and
    ciphers the root's nginx.conf gives it and a handshake in memory, the key opened without a password (or with the
    empty one) or, encrypted, with the key password the root stores: "served", "not the certificate's" (another
    key, of the certificate's type or another), "no key" (none opens without a password, and none is stored), "not
    opened by the stored password", "no certificate", "missing", or one of PAIR_REFUSED_BY_TLS with why (the
    library's reason in an operator's words)."""
    return setup_answer(root, ["keypair", crt, key],
                        ("served", "not the certificate's", "no key", "not opened by the stored password",
                         "no certificate") + PAIR_REFUSED_BY_TLS, program)


def not_a_file(path):
    """What is at path when something is there that is no file (symbolic links followed): "a folder", "a FIFO", "a
    socket", "a device", "a symbolic link to T, which is not there", "a loop of symbolic links"; None for a file or
    nothing. Nothing is opened: a FIFO is never waited on."""
    if not os.path.lexists(path):
        return None
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        if e.errno == errno.ELOOP:
            return "a loop of symbolic links"
        if e.errno == errno.ENOENT:
            return "a symbolic link to %s, which is not there" % os.readlink(path)
        return "unreadable (%s)" % e.strerror
    if stat.S_ISREG(mode):
        return None
    return ("a folder" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode) else
            "a socket" if stat.S_ISSOCK(mode) else "a device")


def linked_db_advice(path, kind):
    """What to put in place of the symbolic link at path, where a "folder" (db/) or a "file" (the database) belongs,
    by what the link leads to."""
    target = os.path.realpath(path)
    if not os.path.lexists(target) or not os.path.exists(path):
        if kind == "folder":
            return "It leads to nothing: remove the link and make the folder there (mkdir -m 700 %s)" % shlex.quote(path)
        return "It leads to nothing: remove the link, and configure creates a new database there"
    if os.path.isdir(target) != (kind == "folder") or not (os.path.isdir(target) or os.path.isfile(target)):
        if kind == "folder":
            return ("It leads to %s, which is no folder: remove the link and put the database folder there (mkdir -m "
                    "700 %s for a new one)" % (target, shlex.quote(path)))
        return ("It leads to %s, which is no file: remove the link and put the database file there, or none, and "
                "configure creates a new database there" % target)
    return ("Put the %s itself there: remove the link and move %s, which it leads to, in its place" %
            (kind, target))


def refuse_unfit_files(p):
    """Raises RootError, before anything is made or stored, for what configure cannot use whatever the rest: a
    certificate or key file that is there but is no file (a folder, a FIFO, a link to nothing, ...), which a new pair
    would be written over or through; db/ or its database file a symbolic link, which the programs refuse to open."""
    for name, what in (("crt", "certificate"), ("key", "key")):
        kind = not_a_file(p[name])
        if kind:
            raise RootError("%s is %s: nothing was changed. Put the %s there in PEM form, or remove %s and the %s "
                            "beside it for a new self-signed pair." %
                            (p[name], kind, what, p[name], "key" if name == "crt" else "certificate"))
    for name, what, kind in (("db", "the database folder", "folder"), ("db_file", "the database file", "file")):
        if os.path.islink(p[name]):
            raise RootError("%s, %s, is a symbolic link (to %s): nothing was changed. The programs open neither "
                            "db/ nor its database through a link. %s; to keep the database on another disk, link the "
                            "whole root, or a folder above it, instead." %
                            (p[name], what, os.readlink(p[name]), linked_db_advice(p[name], kind)))


# The key file as openssl reads it to encrypt it: with the empty password, which opens every key that the key check
# counts as not encrypted (a plain key opens with any password; one encrypted under the empty password, as nginx
# opens it when it has no password, with that one only).
READ_KEY = ["pkey", "-passin", "stdin", "-in"]


def cert_in_place(root, setup=None):
    """Whether the root has a certificate with a key file beside it, and what that key file holds (key_state; None
    without one). A key file that is a link to a missing file counts as there ("missing"): configure has refused it
    before (refuse_unfit_files; refuse_unusable_key too), and nothing is ever written through it."""
    p = _paths(root)
    have_cert = os.path.isfile(p["crt"]) and (os.path.isfile(p["key"]) or os.path.islink(p["key"]))
    return have_cert, key_state(root, p["key"], setup) if have_cert else None


def plain_key_steps(key, legacy=False):
    """The operator's steps that put the key file in plain, for configure to encrypt: the openssl tool asks for the
    key's password at its prompt (never on a command line)."""
    plain = key + ".plain"
    return ("`openssl pkey%s -in %s -out %s` (it asks for the key's password%s), then `mv %s %s`, and configure "
            "again" % (" -provider legacy -provider default" if legacy else "", shlex.quote(key), shlex.quote(plain),
                       "; Enter for the empty one" if legacy else "", shlex.quote(plain), shlex.quote(key)))


def refuse_unserved_pair(p, crt, key, setup=None):
    """Raises RootError, before anything is stored, when nginx would not serve HTTPS with the certificate crt and the
    key file key as it would load them (key_pair): a key that is not the certificate's, one the stored key password
    does not open, a certificate file without a certificate, and a pair the TLS library refuses (a key too small for
    its security level, a key type or curve no offered protocol version can sign with)."""
    pair, why = key_pair(p["root"], crt, key, setup)
    # configure makes a new pair, and encrypts a plain key, only under the names the template gives them.
    own = (crt, key) == (p["crt"], p["key"])
    keep = ("or remove server.crt and server.key for a new self-signed pair" if own else
            "or name a pair nginx serves with `corvcli chgkey`")
    if pair == "not the certificate's":
        raise RootError("%s does not hold the key of %s, so nginx would not serve with them: nothing was changed. "
                        "Put that certificate's own key there, or the certificate of that key in %s; %s." %
                        (key, crt, crt, keep))
    if pair == "no certificate":
        raise RootError("%s holds no certificate nginx reads (a PEM certificate): nothing was changed. Put the "
                        "certificate of %s there in PEM form, %s." % (crt, key, keep))
    if pair == "not opened by the stored password":
        raise RootError("%s is encrypted, but the key password stored in %s does not open it, so nginx would not "
                        "start: nothing was changed. Put it in with `corvcli chgkey`, which asks for its password and "
                        "stores it%s." % (key, p["cfg"], "; or put it there in plain, and configure encrypts it under "
                                          "a fresh key password: %s; %s" % (plain_key_steps(key), keep) if own else ""))
    advice = {"key too small": "Put a certificate whose key is that large at least there, with its key",
              "no signature": "Put a certificate whose key is of a type and curve clients sign with there (RSA, or EC "
                              "on curve P-256, P-384 or P-521), with its key",
              "not served": "Put a certificate and key the TLS library takes there"}
    if pair in advice:
        raise RootError("nginx would not serve HTTPS with %s and %s: %s. Nothing was changed. %s; %s." %
                        (crt, key, why, advice[pair], keep))
    if pair != "served":
        raise RootError("%s and %s changed while configure read them (corvsetup keypair: %s): nothing was "
                        "changed. Configure again." % (crt, key, pair))


def refuse_unusable_key(p, state, key_stored, created=True, setup=None, served=None):
    """Raises RootError, before anything is stored, for a key file beside the certificate that configure cannot
    use: one that holds no key nginx reads, one encrypted with a cipher nginx does not read, an encrypted one whose
    password is not stored, a pair nginx would not serve with (refuse_unserved_pair; corvsetup keypair, the root's own
    unless setup is given) whether configure is to encrypt the key or keep it, and a key not encrypted that the
    openssl tool, which is to encrypt it, does not open as the key check did (with the empty password). Each line
    says what to do; for an encrypted key on a new root (created), where corvcli chgkey cannot run yet, that is to
    put it in plain."""
    if state == "no key":
        raise RootError("%s holds no private key that nginx reads (a PEM key, encrypted or not): nothing was "
                        "changed. Put the key of %s there in PEM form, or remove server.crt and server.key for a new "
                        "self-signed pair." % (p["key"], p["crt"]))
    if state == "missing":
        where = ("is a symbolic link to %s, which is not there" % os.readlink(p["key"]) if os.path.islink(p["key"])
                 else "is not there")
        raise RootError("%s %s: nothing was changed. Put the key of %s there, or remove server.crt for a "
                        "new self-signed pair." % (p["key"], where, p["crt"]))
    if state == "legacy cipher":
        raise RootError("%s holds a key encrypted with a cipher of openssl's legacy provider (such as PBES1 with "
                        "RC2-40 or DES-CBC), which nginx does not read under any password: nothing was changed. Put "
                        "the key there in plain, and configure encrypts it (AES-256) under a fresh key password: %s; "
                        "or remove server.crt and server.key for a new self-signed pair." %
                        (p["key"], plain_key_steps(p["key"], legacy=True)))
    if state == "encrypted" and not key_stored:
        raise RootError("%s is encrypted, but no password for it is stored in %s: nothing was changed. Put the key "
                        "there in plain, and configure encrypts it under a fresh key password: %s%s; or remove "
                        "server.crt and server.key for a new self-signed pair." %
                        (p["key"], p["cfg"], plain_key_steps(p["key"]),
                         "" if created else " (or put it in with `corvcli chgkey`, which asks for its password)"))
    if state == "not encrypted":
        # The pair configure encrypts the key of, as the template names it.
        refuse_unserved_pair(p, p["crt"], p["key"], setup)
    elif state == "encrypted":
        # The pair kept: the one nginx.conf names ("corvcli chgkey" may have named another), with the stored password.
        refuse_unserved_pair(p, *(served or (p["crt"], p["key"])), setup=setup)
    if state == "not encrypted":
        try:
            run_openssl(READ_KEY + [p["key"], "-noout"], [""], "Reading %s" % p["key"])
        except RootError as e:
            raise RootError("%s opens without a password as nginx reads it, but the openssl tool, which is to encrypt "
                            "it, does not open it: nothing was changed. Put the key of %s there as a single PEM key, "
                            "or remove server.crt and server.key for a new self-signed pair.\n%s" %
                            (p["key"], p["crt"], e))


def encrypt_key(key, key_password):
    """Encrypts the key file in place (AES-256, PKCS#8), owner-only: read as READ_KEY reads it, written beside it
    and put in place in one rename. Both passwords reach openssl on its standard input."""
    tmp = key + ".new"

    def run():
        run_openssl(READ_KEY + [key, "-aes256", "-passout", "stdin", "-out", tmp], ["", key_password],
                    "Encrypting %s" % key)
        os.chmod(tmp, 0o600)
        os.replace(tmp, key)
    make_beside((tmp,), run)


def protect_key(root, have_cert, setup=None):
    """Gives the root's certificate key a fresh key password: corvsetup keypass (ROOT/bin's unless given) stores
    it encrypted and has nginx.conf name the password file, then the key is encrypted under it (a new
    self-signed certificate when there is none). Returns the password (for the operator, shown once). The
    password is stored first: a later step that fails leaves the key as it was, not encrypted, which the next
    call protects again. The caller has refused a key file this cannot encrypt (refuse_unusable_key)."""
    p = _paths(root)
    key_password = only_line(run_setup(root, ["keypass"], setup))
    if have_cert:
        encrypt_key(p["key"], key_password)
    else:
        make_cert(os.path.dirname(p["crt"]), key_password)
    return key_password


def agent_password_line(user, password):
    return "Agent user: %s   password (shown only now; stored only as a hash): %s" % (user, password)


def key_password_line(key_password):
    return "Certificate key password (for corvcli chgcrtpwd; shown only now, stored encrypted): %s" % key_password


def configure(root, https_port=None, agent_port=None, user=DEFAULT_USER, before_making=None):
    """Gives an installed root its agent user and password and its certificate, creating only what is missing.

    A root without conf/agent_cfg.xml gets one with a fresh password, the ports given (or the defaults), also
    laid into nginx.conf, and the task pool's default worker count. A configured root keeps its password and
    ports, whatever listen address its nginx.conf holds; a port given that differs from its own is refused. A
    root without a certificate, without a stored key password or whose key is not encrypted (one that opens
    with the empty password included) gets a fresh key password (protect_key); one with all of them keeps them.
    What configure cannot use is refused before anything is stored or created: a certificate or key file that is
    no file (a folder, a FIFO, a link to nothing) and db/ or its database a symbolic link (refuse_unfit_files); a key
    file that holds no key nginx reads (such as an empty file or a key in DER form), and a pair nginx would not
    serve HTTPS with, the key opened as nginx will open it (refuse_unusable_key, refuse_unserved_pair: a key that is
    not the certificate's, one the stored key password does not open, one too small for the TLS library's security
    level or of a type or curve no offered protocol version can sign with). A later step that fails raises
    RootError that says so, with the lines that show the passwords made so far (made): the next call keeps what
    was made and completes the rest. before_making(kind), when given, is called just before a password is made: "agent"
    or "key". Returns password and key_password (None when kept), cert, ports, user and whether the configuration was
    created."""
    p = _paths(root)
    if not os.path.isfile(p["nginx_conf"]):
        raise RootError("%s is not an installed root: %s is missing (install it first: "
                        "cmake --install BUILD --prefix %s)." % (root, p["nginx_conf"], root))
    refuse_unfit_files(p)
    have_cert, state = cert_in_place(root)
    password = None
    config = None
    created = not os.path.lexists(p["cfg"])
    if created:
        https = https_port or DEFAULT_HTTPS_PORT
        agent = agent_port or DEFAULT_AGENT_PORT
        key_stored = False
    else:
        try:
            config = root_config(root)
        except RootError as e:
            raise RootError("The configuration of %s cannot be read (%s, %s): %s" %
                            (root, p["cfg"], p["nginx_conf"], e))
        https, agent, user, key_stored = (config["https_port"], config["agent_port"], config["user"],
                                          config["key_stored"])
        asked = [(name, given, own) for name, given, own in
                 (("HTTPS", https_port, https), ("FastCGI", agent_port, agent)) if given and given != own]
        if asked:
            raise RootError("%s is configured already and keeps its ports (%s); it was asked for %s. Use its "
                            "ports, or start afresh in a new folder." %
                            (root, ", ".join("%s %d" % (n, own) for n, _, own in asked),
                             ", ".join("%s %d" % (n, given) for n, given, _ in asked)))
    # A key file configure cannot use is refused before anything is stored.
    named = (config["cert"], config["key"]) if config and config["cert"] and config["key"] else None
    refuse_unusable_key(p, state, key_stored, created, served=named)
    made = {}
    key_password = None
    before_making = before_making or (lambda kind: None)
    try:
        if created:
            before_making("agent")
            # agent_cfg.xml is created last, in one write: its presence marks a configured root.
            password = only_line(run_setup(root, ["init", https, agent, user]))
            made["agent"] = agent_password_line(user, password)
        sign_scripts(root)
        create_tables(root)
        if not (have_cert and state == "encrypted" and key_stored):
            before_making("key")
            key_password = protect_key(root, have_cert)
            made["key"] = key_password_line(key_password)
        # The certificate clients are to trust is the one nginx serves: "corvcli chgkey" may have named another.
        # keypass leaves the certificate line as it is: a configured root's show above holds it already.
        cert = (config or root_config(root))["cert"] or p["crt"]
    except (RootError, OSError) as e:
        raise RootError("%s\nConfigure %s again once that is mended: it keeps what was made and completes the "
                        "rest.%s" % (e, root, " Made and stored before the failure:" if made else ""), made)
    return {"password": password, "key_password": key_password, "cert": cert, "https_port": https,
            "agent_port": agent, "user": user, "created": created}


def write_new(path, text):
    """Creates the file at path (FileExistsError when something is there) holding text, synced with its folder: it is
    there, whole or not, before anything that follows it."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def run_root(root, build_dir, https_port=None, agent_port=None, user=DEFAULT_USER):
    """Prepares the run command's root; see the module text. Returns what configure() returns, whether the root was
    laid out now ("fresh"), agent_not_shown and key_not_shown (a password an earlier run made and never showed, not
    replaced now) and shown_records (the NOT_SHOWN files of the passwords made now, for the run command to remove
    once it has shown them; on a failure after a password was made, the RootError holds them)."""
    state = root_state(root)
    if state == "foreign":
        why = ("it is not empty and the run command did not lay it out (it has no %s mark)" % RUN_ROOT_MARK
               if os.path.isdir(root) else "it is not a folder")
        raise RootError("Refusing %s: %s. Nothing in it was changed. Give a new or empty folder, or none for "
                        "build/run-root." % (root, why))
    fresh = state in ("absent", "empty")
    # The build's corvsetup: the root's own may be older, or missing.
    own_https, own_agent = (None, None) if fresh else configured_ports(
        root, os.path.join(build_dir, "stage", "bin", "corvsetup"))
    if own_https is not None and own_agent is not None:
        asked = [(v, n, g) for v, n, g, o in (("CORV_HTTPS_PORT", "HTTPS", https_port, own_https),
                                              ("CORV_AGENT_PORT", "FastCGI", agent_port, own_agent)) if g and g != o]
        if asked:
            raise RootError("%s is the run command's root from an earlier run and keeps its own ports (HTTPS %d, "
                            "FastCGI %d), but %s: the port variables apply to a new root only. Nothing was changed. "
                            "Run the command again without %s to start this root on its own ports; to give it other "
                            "ports, change them first with `%s ports HTTPS_PORT AGENT_PORT`; or give another folder, "
                            "or start afresh (remove %s)." %
                            (root, own_https, own_agent,
                             " and ".join("%s asks for %s port %d" % a for a in asked),
                             " and ".join(v for v, _, _ in asked), os.path.join(root, "bin", "corvsetup"), root))
        ports = [("HTTPS", own_https), ("FastCGI", own_agent)]
    else:
        ports = [("HTTPS", https_port or DEFAULT_HTTPS_PORT), ("FastCGI", agent_port or DEFAULT_AGENT_PORT)]
    for name, port in ports:
        if port_in_use(port):
            if fresh:
                raise RootError("Port %d (%s) on 127.0.0.1 is in use; set CORV_HTTPS_PORT / CORV_AGENT_PORT to "
                                "free ones. Nothing was laid out." % (port, name))
            raise RootError("Port %d (%s) of %s is in use on 127.0.0.1: is an earlier run of this root still "
                            "going? Stop what listens there, or give this root other ports with `%s ports "
                            "HTTPS_PORT AGENT_PORT` (CORV_HTTPS_PORT / CORV_AGENT_PORT apply to a new root only)." %
                            (port, name, root, os.path.join(root, "bin", "corvsetup")))
    if fresh:
        os.makedirs(root, exist_ok=True)
        # Marked first: whatever fails later, the next run recognises the folder and completes it.
        write_new(os.path.join(root, RUN_ROOT_MARK), RUN_ROOT_MARK_TEXT)
    records = {kind: os.path.join(root, name) for kind, name in NOT_SHOWN.items()}
    not_shown = {kind for kind, path in records.items() if os.path.lexists(path)}

    def before_making(kind):
        if kind not in not_shown:
            write_new(records[kind], NOT_SHOWN_TEXT)
    install = subprocess.run(["cmake", "--install", build_dir, "--prefix", root],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if install.returncode != 0:
        raise RootError("Installing %s into %s failed:\n%s" % (build_dir, root,
                                                              install.stderr.decode(errors="replace")))
    try:
        info = configure(root, https_port, agent_port, user, before_making)
    except RootError as e:
        e.shown_records = [records[kind] for kind in e.made]
        raise
    made = [kind for kind, field in (("agent", "password"), ("key", "key_password")) if info[field] is not None]
    info.update(fresh=fresh, agent_not_shown="agent" in not_shown and "agent" not in made,
                key_not_shown="key" in not_shown and "key" not in made, shown_records=[records[k] for k in made])
    return info


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    conf = sub.add_parser("configure", help="give an installed root its agent password and certificate")
    run = sub.add_parser("run-root", help="prepare the run command's root")
    for p in (conf, run):
        p.add_argument("root")
        p.add_argument("--https-port", type=int)
        p.add_argument("--agent-port", type=int)
        p.add_argument("--user", default=DEFAULT_USER)
        p.add_argument("--json", action="store_true", help="answer in JSON")
    run.add_argument("--build", required=True, help="the build tree to install")
    state = sub.add_parser("state", help="absent, empty, run-root or foreign")
    state.add_argument("root")
    args = ap.parse_args()

    if args.command == "state":
        print(root_state(os.path.abspath(args.root)))
        return 0
    root = os.path.abspath(args.root)
    try:
        if args.command == "configure":
            info = configure(root, args.https_port, args.agent_port, args.user)
        else:
            info = run_root(root, args.build, args.https_port, args.agent_port, args.user)
    except (RootError, OSError) as e:
        sys.stderr.write("%s\n" % e)
        for line in getattr(e, "made", {}).values():
            sys.stderr.write("%s\n" % line)
        sys.stderr.flush()
        # Shown: no longer recorded as not shown (a write that failed ended this before).
        for path in getattr(e, "shown_records", ()):
            remove_left(path)
        return 2
    if args.json:
        json.dump(info, sys.stdout)
        sys.stdout.write("\n")
        return 0
    if info["password"] is not None:
        print("Configured %s: HTTPS port %d, FastCGI port %d, certificate %s." %
              (root, info["https_port"], info["agent_port"], info["cert"]))
        print(agent_password_line(info["user"], info["password"]))
    else:
        print("%s was configured already: HTTPS port %d, FastCGI port %d, agent user %s; its password is kept." %
              (root, info["https_port"], info["agent_port"], info["user"]))
    if info["key_password"] is not None:
        print(key_password_line(info["key_password"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
