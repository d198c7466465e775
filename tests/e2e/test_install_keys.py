"""configure on a root laid out by `cmake --install` with what it cannot use beside the certificate: a key that is
not the certificate's, a certificate or key file that is no file, a database folder or file that is a link, and keys
it cannot encrypt. Each is refused before any password is made, with a line that says what to do; the advice,
followed, configures the root."""
import os
import pty
import re
import select
import shlex
import shutil
import stat
import subprocess
import tempfile
import termios
import time
import unittest

import corv_e2e
import corv_run
import lay_root
from test_install import configure_as_operator, install, shown_password


def typed_at_prompt(argv, prompt, keys, timeout=300):
    """Runs argv on a new pseudo-terminal and types keys once it shows prompt and has turned echo off, as an
    operator types a password at a tool's prompt: (exit code, what the terminal showed). The program is killed
    when it outlives timeout."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    shown, typed, end = b"", False, time.monotonic() + timeout
    try:
        while time.monotonic() < end and proc.poll() is None:
            if select.select([master], [], [], 0.05)[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:
                    pass
            if not typed and prompt.encode() in shown and not termios.tcgetattr(slave)[3] & termios.ECHO:
                os.write(master, keys.encode())
                typed = True
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        return proc.returncode, shown.decode(errors="replace")
    finally:
        os.close(master)
        os.close(slave)


class ConfigureKeys(unittest.TestCase):
    """configure on what it cannot use, refused before any password is made: a key that is not the certificate's, a
    certificate or key file that is no file, a database folder or file that is a link, and keys it cannot encrypt,
    whose advice is followed."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-install-keys-")
        os.chmod(self.tmp, 0o755)  # as /opt is
        self.prefix = os.path.join(self.tmp, "corv")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assert_refused_changing_nothing(self, prefix, message, env=None):
        """configure as an operator runs it on prefix: exit 2, the line message (no traceback, no password made or
        shown), and conf/, bin/nginx/conf/ and db/ as they were. Returns what it said."""
        dirs = ("conf", "bin/nginx/conf", "db")
        before = {d: corv_run.tree_snapshot(os.path.join(prefix, d)) for d in dirs}
        code, out, err = configure_as_operator(prefix, env=env)
        self.assertEqual((2, ""), (code, out), err)
        self.assertIn(message, err)
        self.assertNotIn("Traceback", err)
        self.assertNotIn("shown only now", err)
        self.assertEqual(before, {d: corv_run.tree_snapshot(os.path.join(prefix, d)) for d in dirs})
        return err

    def test_configure_refuses_a_key_that_is_not_the_certificates_before_storing_anything(self):
        """A key beside the certificate that is not its own, as nginx takes the pair: another RSA key (nginx would
        not start: "key values mismatch") and an Ed25519 key beside an RSA certificate (nginx would start and fail
        every handshake, saying nothing). configure refuses it with a line that says so, exit 2, before anything is
        made or stored, on a new root and on a configured one; the openssl tool's public keys tell them apart."""
        install(self.prefix)
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        crt, key = os.path.join(conf_dir, "server.crt"), os.path.join(conf_dir, "server.key")
        lay_root.make_cert(conf_dir)
        with open(key, "rb") as f:
            own = f.read()

        def public(args, data=b"\n"):
            return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout

        others = {"another RSA key": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                  "an Ed25519 key": ["-algorithm", "ED25519"]}
        keys = {name: subprocess.run(["openssl", "genpkey"] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     check=True).stdout
                for name, args in others.items()}
        message = "%s does not hold the key of %s, so nginx would not serve with them: nothing was changed." % (key, crt)
        for configured in (False, True):
            if configured:
                with open(key, "wb") as f:
                    f.write(own)
                lay_root.configure(self.prefix, corv_e2e.free_port(), corv_e2e.free_port())
            for name, pem in keys.items():
                with self.subTest(key=name, configured=configured):
                    with open(key, "wb") as f:
                        f.write(pem)
                    os.chmod(key, 0o600)
                    self.assertNotEqual(public(["x509", "-in", crt, "-pubkey", "-noout"]),
                                        public(["pkey", "-in", key, "-passin", "stdin", "-pubout"]))
                    self.assert_refused_changing_nothing(self.prefix, message)
                    self.assertEqual(configured, os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml")))

    def test_configure_refuses_what_is_no_file_and_a_linked_database_before_any_password(self):
        """On a new root, a certificate or key file that is there but is no file (a FIFO, a folder, a link to
        nothing), and db/ or its database file a symbolic link: configure says what it found and what to do, exit
        2, before any password is made; with the file put right, the root configures."""
        install(self.prefix)
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        crt, key = os.path.join(conf_dir, "server.crt"), os.path.join(conf_dir, "server.key")
        db = os.path.join(self.prefix, "db")
        elsewhere = os.path.join(self.tmp, "elsewhere db")
        os.makedirs(elsewhere)
        gone = os.path.join(self.tmp, "gone.key")

        def fifo(path):
            os.mkfifo(path, 0o600)

        def folder(path):
            os.mkdir(path, 0o700)

        def dangling(path):
            os.symlink(gone, path)

        def linked_db(_):
            os.rename(db, os.path.join(elsewhere, "db"))
            os.symlink(os.path.join(elsewhere, "db"), db)

        def linked_db_file(_):
            with open(os.path.join(elsewhere, "corvagent.db"), "wb"):
                pass
            os.symlink(os.path.join(elsewhere, "corvagent.db"), os.path.join(db, "corvagent.db"))

        def undo_db(_):
            if os.path.islink(db):
                os.remove(db)
                os.rename(os.path.join(elsewhere, "db"), db)
            if os.path.islink(os.path.join(db, "corvagent.db")):
                os.remove(os.path.join(db, "corvagent.db"))

        def remove(path):
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.remove(path)

        # (row, the path, what makes it, undo, the line)
        rows = [("server.key a FIFO", key, fifo, remove, "%s is a FIFO: nothing was changed." % key),
                ("server.key a folder", key, folder, remove, "%s is a folder: nothing was changed." % key),
                ("server.key a link to nothing", key, dangling, remove,
                 "%s is a symbolic link to %s, which is not there: nothing was changed." % (key, gone)),
                ("server.crt a folder", crt, folder, remove, "%s is a folder: nothing was changed." % crt),
                ("db/ a symbolic link", db, linked_db, undo_db,
                 "%s, the database folder, is a symbolic link (to %s): nothing was changed." %
                 (db, os.path.join(elsewhere, "db"))),
                ("the database file a symbolic link", os.path.join(db, "corvagent.db"), linked_db_file, undo_db,
                 "the database file, is a symbolic link")]
        for name, path, make, undo, line in rows:
            with self.subTest(row=name):
                make(path)
                try:
                    err = self.assert_refused_changing_nothing(self.prefix, line)
                    self.assertFalse(os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml")), err)
                    self.assertFalse(os.path.lexists(gone))
                finally:
                    undo(path)
        code, out, err = configure_as_operator(self.prefix)
        self.assertEqual((0, ""), (code, err))
        self.assertIsNotNone(shown_password(out, "Agent user:"))

    def test_configure_advice_for_a_key_it_cannot_take_configures_the_root_when_followed(self):
        """On a new root, where corvcli chgkey cannot run yet: an encrypted key whose password is not stored, and a
        key under the empty password encrypted with a cipher of openssl's legacy provider (PBES1 RC2-40, DES-CBC),
        which nginx does not read under any password. configure refuses each, changing nothing, with steps that
        put the key in plain; those steps, run as written (the password typed at the tool's prompt), and configure
        again: exit 0, the key encrypted under the key password shown, the certificate's key still."""
        legacy = ["-provider", "legacy", "-provider", "default"]
        # (row, how the key is encrypted (after "openssl pkcs8 -topk8 -in KEY"), its password, the line)
        rows = [("an encrypted key whose password is not stored", ["-v2", "aes-256-cbc"], "Key@Pass123",
                 "is encrypted, but no password for it is stored in"),
                ("a key under the empty password with RC2-40", ["-v1", "PBE-SHA1-RC2-40"] + legacy, "",
                 "holds a key encrypted with a cipher of openssl's legacy provider"),
                ("a key under the empty password with DES-CBC", ["-v1", "PBE-MD5-DES"] + legacy, "",
                 "holds a key encrypted with a cipher of openssl's legacy provider")]
        for name, how, password, line in rows:
            with self.subTest(row=name):
                prefix = os.path.join(self.tmp, name.replace(" ", "_"))
                install(prefix)
                conf_dir = os.path.join(prefix, "bin", "nginx", "conf")
                crt, key = os.path.join(conf_dir, "server.crt"), os.path.join(conf_dir, "server.key")
                lay_root.make_cert(conf_dir)
                encrypted = subprocess.run(["openssl", "pkcs8", "-topk8", "-in", key, "-passout", "stdin"] + how,
                                           input=(password + "\n").encode(), stdout=subprocess.PIPE,
                                           check=True).stdout
                with open(key, "wb") as f:
                    f.write(encrypted)
                if not password:
                    self.assertFalse(corv_run.key_opens(key, password))  # not without the legacy provider
                err = self.assert_refused_changing_nothing(prefix, "%s %s" % (key, line))
                self.assertFalse(os.path.exists(os.path.join(prefix, "conf", "agent_cfg.xml")))
                self.assertNotIn("chgkey", err)
                steps = re.findall(r"`([^`]+)`", err)
                self.assertEqual(2, len(steps), err)
                code, shown = typed_at_prompt(shlex.split(steps[0]), "pass phrase", password + "\r")
                self.assertEqual(0, code, shown)
                subprocess.run(shlex.split(steps[1]), check=True)
                self.assertEqual("not encrypted", lay_root.key_state(prefix, key))
                code, out, err = configure_as_operator(prefix)
                self.assertEqual((0, ""), (code, err))
                key_password = shown_password(out, "Certificate key password")
                self.assertIsNotNone(key_password, out)
                self.assertEqual((False, True), (corv_run.key_opens(key, ""), corv_run.key_opens(key, key_password)))
                self.assertEqual("encrypted", lay_root.key_state(prefix, key))
                self.assertEqual(0o600, stat.S_IMODE(os.stat(key).st_mode))
                self.assertEqual(
                    subprocess.run(["openssl", "x509", "-in", crt, "-pubkey", "-noout"], stdout=subprocess.PIPE,
                                   check=True).stdout,
                    subprocess.run(["openssl", "pkey", "-in", key, "-passin", "stdin", "-pubout"],
                                   input=(key_password + "\n").encode(), stdout=subprocess.PIPE, check=True).stdout)


if __name__ == "__main__":
    corv_e2e.main()
