"""configure on roots laid out by `cmake --install`, the home of its cases: what it cannot use beside the certificate
(a key that is not the certificate's, a pair nginx cannot serve, a certificate or key file that is no file, a database
folder or file that is a link, keys it cannot encrypt or open), each refused before any password is made with a line
that says what to do, the advice followed configuring the root; a key it encrypts, and nginx serving with it; a step
that fails, completed by a second run; the certificate and key it makes; and corvcli chgkey, which takes a pair after
the same check."""
import base64
import hashlib
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

import corv_e2e
import corv_run
import lay_root
from test_install import RootHarness, configure_as_operator, install, shown_password


def key_under_the_empty_password(key, form):
    """The key of the key file at key, encrypted under the empty password: "PKCS#8 v2" (AES-256-CBC, by the openssl
    tool) or "traditional PEM" (a Proc-Type header), which the tool does not write under an empty password: the
    cipher key of its DEK-Info line is derived here as libcrypto derives it (EVP_BytesToKey: MD5, one round, the
    IV's first 8 bytes as salt) and the tool encrypts the key's DER with it."""
    if form == "PKCS#8 v2":
        return subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key, "-passout", "stdin"],
                              input=b"\n", stdout=subprocess.PIPE, check=True).stdout
    der = subprocess.run(["openssl", "rsa", "-in", key, "-traditional", "-outform", "DER"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    iv = os.urandom(16)
    block = hashlib.md5(iv[:8]).digest()
    cipher_key = block + hashlib.md5(block + iv[:8]).digest()
    body = base64.b64encode(subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", cipher_key.hex(), "-iv",
                                            iv.hex()], input=der, stdout=subprocess.PIPE, check=True).stdout)
    lines = b"".join(body[i:i + 64] + b"\n" for i in range(0, len(body), 64))
    return (b"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,%s\n\n%s"
            b"-----END RSA PRIVATE KEY-----\n" % (iv.hex().upper().encode(), lines))


def openssl_failing_at(folder, word):
    """The environment of a run whose openssl tool (a fault seam in folder) fails when its arguments hold word."""
    os.makedirs(folder, exist_ok=True)
    corv_run.failing_program(os.path.join(folder, "openssl"), word, shutil.which("openssl"))
    return dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])


class Configure(RootHarness):
    """configure on what it cannot use, refused before any password is made, and on what it takes; chgkey on pairs
    nginx cannot serve."""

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

    def make_pairs(self, folder, password=None):
        """Self-signed certificates (for localhost and 127.0.0.1) with their keys, made by the openssl tool in folder,
        by kind: the pairs nginx loads and cannot serve ("RSA-1024": nginx does not start, "ee key too small"; "EC
        secp256k1", "EC brainpoolP256r1", "DSA-2048": nginx starts and fails every handshake) and one it serves,
        "Ed25519". Each is (certificate path, key path), the key encrypted under password when given."""
        os.makedirs(folder, exist_ok=True)
        params = os.path.join(folder, "dsa.param")
        subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                        "-out", params], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kinds = {"RSA-1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
                 "EC secp256k1": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"],
                 "EC brainpoolP256r1": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:brainpoolP256r1"],
                 "DSA-2048": ["-paramfile", params],
                 "Ed25519": ["-algorithm", "ED25519"]}
        protect = [] if password is None else ["-aes256", "-pass", "stdin"]
        pairs = {}
        for kind, args in kinds.items():
            stem = os.path.join(folder, re.sub(r"[^A-Za-z0-9]", "", kind).lower())
            secret = ((password or "") + "\n").encode()
            subprocess.run(["openssl", "genpkey"] + args + protect + ["-out", stem + ".key"], input=secret, check=True,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["openssl", "req", "-x509", "-new", "-key", stem + ".key", "-passin", "stdin", "-subj",
                            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "2",
                            "-out", stem + ".crt"], input=secret, check=True)
            pairs[kind] = (stem + ".crt", stem + ".key")
        return pairs

    # Why nginx would not serve with each pair it cannot serve, as the refusals say it.
    UNSERVED = {"RSA-1024": "the certificate's RSA key of 1024 bits (80 security bits) is too small for security level 2 "
                            "of the TLS library nginx uses",
                "EC secp256k1": "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's EC key "
                                "on curve secp256k1",
                "EC brainpoolP256r1": "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's "
                                      "EC key on curve brainpoolP256r1",
                "DSA-2048": "no TLS version nginx offers (TLSv1.2 TLSv1.3) can sign with the certificate's DSA key of "
                            "2048 bits"}

    def put_pair(self, cert_path, key_bytes):
        """cert_path's certificate and key_bytes as the root's server.crt and server.key (0600)."""
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        shutil.copyfile(cert_path, os.path.join(conf_dir, "server.crt"))
        with open(os.path.join(conf_dir, "server.key"), "wb") as f:
            f.write(key_bytes)
        os.chmod(os.path.join(conf_dir, "server.key"), 0o600)

    def unserved_line(self):
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        return "nginx would not serve HTTPS with %s and %s: " % (os.path.join(conf_dir, "server.crt"),
                                                                os.path.join(conf_dir, "server.key"))

    def test_configure_refuses_a_pair_nginx_cannot_serve_on_a_new_root(self):
        """Pairs nginx loads and cannot serve with (UNSERVED), a certificate beside its own key: configure refuses
        each on a new root with a line that says why, exit 2, before any password is made or anything is stored. An
        Ed25519 pair, which nginx serves, configures the root, and nginx started by its unit serves HTTPS with it."""
        install(self.prefix)
        crt = os.path.join(self.prefix, "bin", "nginx", "conf", "server.crt")
        pairs = self.make_pairs(os.path.join(self.tmp, "pairs"))
        for kind, why in self.UNSERVED.items():
            with self.subTest(pair=kind):
                self.put_pair(pairs[kind][0], corv_run.read_bytes(pairs[kind][1]))
                err = self.assert_refused_changing_nothing(self.prefix, self.unserved_line() + why)
                self.assertFalse(os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml")), err)
        self.put_pair(pairs["Ed25519"][0], corv_run.read_bytes(pairs["Ed25519"][1]))
        https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
        code, out, err = configure_as_operator(self.prefix, "--https-port", https, "--agent-port", agent_port)
        self.assertEqual((0, ""), (code, err))
        password = shown_password(out, "Agent user:")
        self.assertIsNotNone(shown_password(out, "Certificate key password"), out)
        agent = self.start_agent()
        nginx = self.start_nginx()
        self.assertTrue(corv_e2e.wait_until(lambda: self.request(https, crt, password, "/agent/echo/x")[0] == 200,
                                            60, 0.1))
        self.stop_agent(agent)
        nginx.send_signal(signal.SIGTERM)
        nginx.wait(timeout=30)

    def test_configure_refuses_a_pair_nginx_cannot_serve_on_a_configured_root(self):
        """On a root configured with an Ed25519 pair, its key encrypted under the stored key password: configure
        (after an install, say) refuses, exit 2, changing nothing, each pair of UNSERVED with its key encrypted under
        the stored password, the root's own key encrypted under another password than the stored one, and another
        key under the stored one (nginx would not start with either of these). Put back, the root's own pair
        configures again."""
        install(self.prefix)
        key = os.path.join(self.prefix, "bin", "nginx", "conf", "server.key")
        crt = os.path.join(self.prefix, "bin", "nginx", "conf", "server.crt")
        pairs = self.make_pairs(os.path.join(self.tmp, "pairs"))
        self.put_pair(pairs["Ed25519"][0], corv_run.read_bytes(pairs["Ed25519"][1]))
        key_password = lay_root.configure(self.prefix, corv_e2e.free_port(), corv_e2e.free_port())["key_password"]
        own = corv_run.read_bytes(key)

        def encrypted(key_path, password):
            return subprocess.run(["openssl", "pkey", "-in", key_path, "-aes256", "-passout", "stdin"],
                                  input=(password + "\n").encode(), stdout=subprocess.PIPE, check=True).stdout

        rows = [(kind, pairs[kind][0], encrypted(pairs[kind][1], key_password), self.unserved_line() + why)
                for kind, why in self.UNSERVED.items()]
        rows += [("the root's own key under another password than the stored one", pairs["Ed25519"][0],
                  encrypted(pairs["Ed25519"][1], "Other@Pass12"),
                  "%s is encrypted, but the key password stored in %s does not open it, so nginx would not start: "
                  "nothing was changed." % (key, os.path.join(self.prefix, "conf", "agent_cfg.xml"))),
                 ("another key under the stored password", pairs["Ed25519"][0],
                  subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519", "-aes256", "-pass", "stdin"],
                                 input=(key_password + "\n").encode(), stdout=subprocess.PIPE, check=True).stdout,
                  "%s does not hold the key of %s, so nginx would not serve with them: nothing was changed." %
                  (key, crt))]
        for name, cert_path, key_bytes, line in rows:
            with self.subTest(pair=name):
                self.put_pair(cert_path, key_bytes)
                self.assert_refused_changing_nothing(self.prefix, line)
        self.put_pair(pairs["Ed25519"][0], own)
        code, out, err = configure_as_operator(self.prefix)
        self.assertEqual((0, ""), (code, err))
        self.assertIn("was configured already", out)

    def test_chgkey_refuses_a_pair_nginx_cannot_serve(self):
        """corvcli chgkey on a configured root, on its console, given a pair nginx cannot serve (UNSERVED) under the
        password typed: exit 255, a line that says why, nothing written; given the Ed25519 pair, it switches nginx to
        it, and configure then keeps that pair."""
        install(self.prefix)
        info = lay_root.configure(self.prefix, corv_e2e.free_port(), corv_e2e.free_port())
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        typed = "Second@Pass5"
        pairs = self.make_pairs(os.path.join(self.tmp, "pairs"), typed)
        for kind, (cert_path, key_path) in pairs.items():
            for path in (cert_path, key_path):
                shutil.copyfile(path, os.path.join(conf_dir, os.path.basename(path)))
        files = ("bin/nginx/conf/nginx.conf", "bin/nginx/conf/pkt_en.dat", "conf/agent_cfg.xml")
        env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}

        def chgkey(kind):
            return corv_run.console([os.path.join(self.prefix, "bin", "corvcli"), "chgkey"],
                                    [("Enter password of admin:", info["password"] + "\r"),
                                     ("Change certificate file name:", os.path.basename(pairs[kind][0]) + "\r"),
                                     ("Change certificate key file name:", os.path.basename(pairs[kind][1]) + "\r"),
                                     ("Enter new password:", typed + "\r"),
                                     ("Enter the new password again:", typed + "\r")], env, timeout=300)

        for kind, why in self.UNSERVED.items():
            with self.subTest(pair=kind):
                before = {f: corv_run.read_bytes(os.path.join(self.prefix, f)) for f in files}
                code, shown = chgkey(kind)
                self.assertEqual(255, code, shown)
                self.assertIn("Change certificate file failed, " + why, shown)
                self.assertIn("Operation processed failed.", shown)
                self.assertEqual(before, {f: corv_run.read_bytes(os.path.join(self.prefix, f)) for f in files})
        code, shown = chgkey("Ed25519")
        self.assertEqual(0, code, shown)
        self.assertIn("Please restart nginx (the corvnginx service) to enable the new certificate and key", shown)
        self.assertIn("ssl_certificate   %s;" % os.path.basename(pairs["Ed25519"][0]),
                      corv_run.read_bytes(os.path.join(conf_dir, "nginx.conf")).decode())
        # configure (after an install, say) keeps the pair nginx.conf names now, with the password chgkey stored:
        # server.key, under the earlier key password, is no longer nginx's.
        code, out, err = configure_as_operator(self.prefix)
        self.assertEqual((0, ""), (code, err))
        self.assertIn("was configured already", out)

    def test_configure_refuses_what_is_no_file_before_any_password(self):
        """On a new root, a certificate or key file that is there but is no file (a FIFO, a folder, a link to
        nothing): configure says what it found and what to do, exit 2, before any password is made; with the file put
        right, the root configures."""
        install(self.prefix)
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        crt, key = os.path.join(conf_dir, "server.crt"), os.path.join(conf_dir, "server.key")
        gone = os.path.join(self.tmp, "gone.key")

        def fifo(path):
            os.mkfifo(path, 0o600)

        def folder(path):
            os.mkdir(path, 0o700)

        def dangling(path):
            os.symlink(gone, path)

        def remove(path):
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.remove(path)

        # (row, the path, what makes it, the line)
        rows = [("server.key a FIFO", key, fifo, "%s is a FIFO: nothing was changed." % key),
                ("server.key a folder", key, folder, "%s is a folder: nothing was changed." % key),
                ("server.key a link to nothing", key, dangling,
                 "%s is a symbolic link to %s, which is not there: nothing was changed." % (key, gone)),
                ("server.crt a folder", crt, folder, "%s is a folder: nothing was changed." % crt)]
        for name, path, make, line in rows:
            with self.subTest(row=name):
                make(path)
                try:
                    err = self.assert_refused_changing_nothing(self.prefix, line)
                    self.assertFalse(os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml")), err)
                    self.assertFalse(os.path.lexists(gone))
                finally:
                    remove(path)
        code, out, err = configure_as_operator(self.prefix)
        self.assertEqual((0, ""), (code, err))
        self.assertIsNotNone(shown_password(out, "Agent user:"))

    def test_configure_advice_for_a_linked_database_is_true_and_configures_the_root_when_followed(self):
        """db/ or its database file a symbolic link, which the programs never open: configure refuses it before any
        password is made or anything stored, exit 2, with advice that fits what the link leads to (a folder or a
        file to move in its place, nothing, or the wrong kind); the advice, followed as written, and configure again:
        exit 0. A new root first, then the root it configured."""
        install(self.prefix)
        db = os.path.join(self.prefix, "db")
        db_file = os.path.join(db, "corvagent.db")
        elsewhere = os.path.join(self.tmp, "elsewhere db")
        os.makedirs(elsewhere)
        aside = os.path.join(self.tmp, "db aside")
        tail = "; to keep the database on another disk, link the whole root, or a folder above it, instead."

        def db_link(target_kind):
            def make():
                os.rename(db, aside)
                target = os.path.join(elsewhere, "db")
                if target_kind == "folder":
                    os.rename(aside, target)
                elif target_kind == "file":
                    with open(target, "wb"):
                        pass
                os.symlink(target, db)
                return target
            return make

        def file_link(target_kind):
            def make():
                target = os.path.join(elsewhere, "corvagent.db")
                if os.path.lexists(db_file):
                    os.rename(db_file, target)  # the database, as an operator moves it to another disk
                elif target_kind == "file":
                    with open(target, "wb"):
                        pass
                if target_kind == "nothing" and os.path.lexists(target):
                    os.remove(target)
                elif target_kind == "folder":
                    if os.path.lexists(target):
                        os.remove(target)
                    os.mkdir(target)
                os.symlink(target, db_file)
                return target
            return make

        def remove_link_and(then):
            def follow(path, target, advice):
                os.remove(path)
                then(path, target, advice)
            return follow

        def move_back(path, target, advice):
            os.rename(target, path)

        def run_mkdir(path, target, advice):
            # The command in the advice, as written.
            subprocess.run(shlex.split(re.search(r"\((mkdir [^)]*?)(?: for a new one)?\)", advice).group(1)), check=True)
            shutil.rmtree(aside, ignore_errors=True)
            if os.path.isdir(target):
                os.rmdir(target)
            elif os.path.lexists(target):
                os.remove(target)

        def nothing_more(path, target, advice):
            if os.path.isdir(target):
                os.rmdir(target)

        # (row, the link, what makes it (returns where it leads), the advice after the common text, how it is followed)
        rows = [("db/ a link to a folder", db, db_link("folder"),
                 "Put the folder itself there: remove the link and move %s, which it leads to, in its place",
                 remove_link_and(move_back)),
                ("db/ a link to nothing", db, db_link("nothing"),
                 "It leads to nothing: remove the link and make the folder there (mkdir -m 700 %s)" % db,
                 remove_link_and(run_mkdir)),
                ("db/ a link to a file", db, db_link("file"),
                 "It leads to %%s, which is no folder: remove the link and put the database folder there (mkdir -m 700 "
                 "%s for a new one)" % db, remove_link_and(run_mkdir)),
                ("the database file a link to a file", db_file, file_link("file"),
                 "Put the file itself there: remove the link and move %s, which it leads to, in its place",
                 remove_link_and(move_back)),
                ("the database file a link to nothing", db_file, file_link("nothing"),
                 "It leads to nothing: remove the link, and configure creates a new database there",
                 remove_link_and(nothing_more)),
                ("the database file a link to a folder", db_file, file_link("folder"),
                 "It leads to %s, which is no file: remove the link and put the database file there, or none, and "
                 "configure creates a new database there", remove_link_and(nothing_more))]
        for name, path, make, advice, follow in rows:
            with self.subTest(row=name):
                # The first row meets a new root; the others, the root it configured.
                configured = os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml"))
                target = make()
                advice = advice % target if "%s" in advice else advice
                what = "the database folder" if path == db else "the database file"
                err = self.assert_refused_changing_nothing(
                    self.prefix, "%s, %s, is a symbolic link (to %s): nothing was changed. The programs open neither "
                    "db/ nor its database through a link. %s%s" % (path, what, target, advice, tail))
                if path == db_file:
                    self.assertNotIn("Put a folder there", err)
                follow(path, target, advice)
                code, out, err = configure_as_operator(self.prefix)
                self.assertEqual((0, ""), (code, err))
                self.assertEqual(configured, "was configured already" in out, out)
                self.assertFalse(os.path.islink(db) or os.path.islink(db_file))
                self.assertTrue(os.path.isfile(db_file))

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
                code, shown = corv_run.console(shlex.split(steps[0]), [("pass phrase", password + "\r")], timeout=300)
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


    def test_configure_refuses_a_key_nginx_cannot_read_before_storing_anything(self):
        """configure (the script, as an operator runs it) beside a certificate whose key file it cannot use (one
        that holds no key nginx reads, an encrypted one whose password is not stored, one the openssl tool does not
        open as nginx does): a line that says so and what to do, exit 2, no traceback, and nothing stored or
        created, on a new root and on a configured one; with the key in PEM form the root configures."""
        install(self.prefix)
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        key = os.path.join(conf_dir, "server.key")
        lay_root.make_cert(conf_dir)
        with open(key, "rb") as f:
            pem = f.read()
        encrypted_der = subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key, "-outform",
                                        "DER", "-passout", "stdin"], input=b"Key@Pass123\n", stdout=subprocess.PIPE,
                                       check=True).stdout

        encrypted_pem = subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key, "-passout",
                                        "stdin"], input=b"Key@Pass123\n", stdout=subprocess.PIPE, check=True).stdout
        no_key = "%s holds no private key that nginx reads (a PEM key, encrypted or not): nothing was changed." % key

        def refused(name, content, message=no_key, env=None):
            with self.subTest(case=name):
                with open(key, "wb") as f:
                    f.write(content)
                before = {d: corv_run.tree_snapshot(os.path.join(self.prefix, d)) for d in ("conf", "bin/nginx/conf")}
                code, out, err = configure_as_operator(self.prefix, env=env)
                self.assertEqual((2, ""), (code, out), err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(before, {d: corv_run.tree_snapshot(os.path.join(self.prefix, d))
                                          for d in ("conf", "bin/nginx/conf")})

        refused("an encrypted key in DER form, on a new root", encrypted_der)
        refused("an empty key file, on a new root", b"")
        refused("an encrypted key whose password is not stored, on a new root", encrypted_pem,
                "%s is encrypted, but no password for it is stored in %s: nothing was changed." %
                (key, os.path.join(self.prefix, "conf", "agent_cfg.xml")))
        refused("a key the openssl tool does not open (a fault seam), on a new root", pem,
                "%s opens without a password as nginx reads it, but the openssl tool, which is to encrypt it, does "
                "not open it: nothing was changed." % key,
                openssl_failing_at(os.path.join(self.tmp, "fakebin"), "-noout"))
        with self.subTest(case="a link to a missing key file, on a new root"):
            gone = os.path.join(self.tmp, "gone.key")
            os.remove(key)
            os.symlink(gone, key)
            code, out, err = configure_as_operator(self.prefix)
            self.assertEqual((2, ""), (code, out), err)
            self.assertIn("%s is a symbolic link to %s, which is not there: nothing was changed." % (key, gone), err)
            self.assertFalse(os.path.exists(gone))
            os.remove(key)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml")))
        # A mistyped key file is told apart from one that is not encrypted.
        self.assertEqual("missing", lay_root.key_state(self.prefix, key + ".mistyped"))
        with open(key, "wb") as f:
            f.write(pem)
        self.assertEqual("not encrypted", lay_root.key_state(self.prefix, key))
        info = lay_root.configure(self.prefix)
        self.assertIsNotNone(info["key_password"])
        self.assertEqual("encrypted", lay_root.key_state(self.prefix, key))
        # A configured root keeps its stored key password and configuration.
        refused("an empty key file, on a configured root", b"")

    def test_configure_encrypts_a_key_under_the_empty_password_and_nginx_serves_with_it(self):
        """A key encrypted under the empty password is no secret: nginx opens it as a plain one (it hands over the
        empty password when it has none). configure, as an operator runs it, encrypts it under a fresh key password,
        in both forms, beside a new configuration and a configured one: exit 0, both new passwords shown, no
        traceback, no copy left behind. nginx started by corvcli startnginx then serves HTTPS with it; configure
        again keeps it, and corvcli chgcrtpwd changes its password, with which nginx starts again."""
        # (key form, whether the root is configured before its key is put under the empty password)
        rows = [("PKCS#8 v2", False), ("traditional PEM", True)]
        for form, configured in rows:
            with self.subTest(form=form, configured=configured):
                self.prefix = os.path.join(self.tmp, form.replace(" ", "_").replace("#", ""))
                install(self.prefix)
                conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
                key = os.path.join(conf_dir, "server.key")
                https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
                if configured:
                    first = lay_root.configure(self.prefix, https, agent_port)
                    password = first["password"]
                    plain = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "stdin"],
                                           input=(first["key_password"] + "\n").encode(), stdout=subprocess.PIPE,
                                           check=True).stdout
                    with open(key, "wb") as f:
                        f.write(plain)
                    ports = ()
                else:
                    lay_root.make_cert(conf_dir)
                    ports = ("--https-port", https, "--agent-port", agent_port)
                with open(key + ".empty", "wb") as f:
                    f.write(key_under_the_empty_password(key, form))
                os.replace(key + ".empty", key)
                self.assertEqual((True, False), (corv_run.key_opens(key, ""), corv_run.key_opens(key, "wrong-password")))
                self.assertEqual("not encrypted", lay_root.key_state(self.prefix, key))

                code, out, err = configure_as_operator(self.prefix, *ports)
                self.assertEqual((0, ""), (code, err))
                if not configured:
                    password = shown_password(out, "Agent user:")
                    self.assertIsNotNone(password, out)
                key_password = shown_password(out, "Certificate key password")
                self.assertIsNotNone(key_password, out)
                self.assertEqual((False, True), (corv_run.key_opens(key, ""), corv_run.key_opens(key, key_password)))
                self.assertEqual(0o600, stat.S_IMODE(os.stat(key).st_mode))
                self.assertEqual([], [n for n in os.listdir(conf_dir) if n.endswith(".new")])
                again = lay_root.configure(self.prefix)
                self.assertEqual((None, None), (again["password"], again["key_password"]))

                agent = self.start_agent()
                nginx = self.start_nginx()
                cert = os.path.join(conf_dir, "server.crt")
                self.assertTrue(corv_e2e.wait_until(
                    lambda: self.request(https, cert, password, "/agent/echo/x")[0] == 200, 60, 0.1))
                self.assertEqual((200, '{"echo":{},"query":{},"url":"/echo/x"}'),
                                 self.request(https, cert, password, "/agent/echo/x"))
                new_password = "New@Pass34"
                code, shown = corv_run.change_key_password(self.prefix, password, key_password, new_password)
                self.assertEqual(0, code, shown)
                self.assertEqual((False, True), (corv_run.key_opens(key, key_password), corv_run.key_opens(key, new_password)))
                nginx.send_signal(signal.SIGTERM)
                nginx.wait(timeout=30)
                nginx = self.start_nginx()
                self.assertTrue(corv_e2e.wait_until(
                    lambda: self.request(https, cert, password, "/agent/echo/x")[0] == 200, 60, 0.1))
                self.stop_agent(agent)
                nginx.send_signal(signal.SIGTERM)
                nginx.wait(timeout=30)

    def test_configure_that_fails_at_a_step_shows_what_it_made_and_completes_when_run_again(self):
        """A step of configure on a new root that fails after the agent password was made (a fault seam at each
        such step): exit 2, a line that says which step failed, no traceback, the passwords made so far shown with
        it (their only showing), the key file as it was and no copy beside it. configure run again keeps the agent
        password and completes the root, and the passwords shown are the root's: chgcrtpwd takes both."""
        def in_root(program):
            return lambda prefix: corv_run.failing_program(os.path.join(prefix, "bin", program))

        def openssl(word):
            return lambda prefix: openssl_failing_at(os.path.join(self.tmp, "fakebin"), word)

        # (step, its fault, the key put beside a certificate before (None: no certificate), the failure's line)
        rows = [("signing the product scripts", in_root("corvsign"), None, "Signing the product scripts of"),
                ("creating the database tables", in_root("corvshift"), None, "Creating the database tables of"),
                ("encrypting the key", openssl("-aes256"), "PKCS#8 v2", "Encrypting "),
                ("making the certificate", openssl("req"), None, "Making a self-signed certificate in ")]
        for step, fault, form, line in rows:
            with self.subTest(step=step):
                prefix = os.path.join(self.tmp, step.replace(" ", "_"))
                install(prefix)
                conf_dir = os.path.join(prefix, "bin", "nginx", "conf")
                key = os.path.join(conf_dir, "server.key")
                if form:
                    lay_root.make_cert(conf_dir)
                    with open(key + ".empty", "wb") as f:
                        f.write(key_under_the_empty_password(key, form))
                    os.replace(key + ".empty", key)
                before = corv_run.tree_snapshot(conf_dir)["server.key"] if form else None
                programs = {p: corv_run.read_bytes(os.path.join(prefix, "bin", p)) for p in ("corvsign", "corvshift")}

                code, out, err = configure_as_operator(prefix, env=fault(prefix))
                self.assertEqual((2, ""), (code, out), err)
                self.assertIn(line, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("Configure %s again once that is mended" % prefix, err)
                password = shown_password(err, "Agent user:")
                self.assertIsNotNone(password, err)
                self.assertEqual([], [n for n in os.listdir(conf_dir) if n.endswith(".new")])
                if form:
                    self.assertEqual(before, corv_run.tree_snapshot(conf_dir)["server.key"])

                for name, content in programs.items():
                    with open(os.path.join(prefix, "bin", name), "wb") as f:
                        f.write(content)
                code, out, err = configure_as_operator(prefix)
                self.assertEqual((0, ""), (code, err))
                self.assertIn("its password is kept", out)
                key_password = shown_password(out, "Certificate key password")
                self.assertEqual((False, True), (corv_run.key_opens(key, ""), corv_run.key_opens(key, key_password)))
                code, shown = corv_run.change_key_password(prefix, password, key_password, "New@Pass34")
                self.assertEqual(0, code, shown)
                self.assertTrue(corv_run.key_opens(key, "New@Pass34"))


class CertificatePair(unittest.TestCase):
    def test_a_stop_at_every_rename_of_a_new_pair_leaves_no_certificate_without_its_key(self):
        """The certificate and key made beside a certificate left there alone: a stop at each of the pair's file
        steps (fault seam on os.replace and os.unlink) leaves either the old certificate with no key beside it, or
        no certificate; the next run then makes a pair whose key is the certificate's."""
        def public(args, data=None):
            return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout

        for stop_at in range(3):
            with self.subTest(stop_at=stop_at), tempfile.TemporaryDirectory() as conf_dir:
                crt = os.path.join(conf_dir, "server.crt")
                key = os.path.join(conf_dir, "server.key")
                lay_root.make_cert(conf_dir)
                os.unlink(key)
                with open(crt, "rb") as f:
                    old_cert = f.read()
                steps = []
                real = {"replace": os.replace, "unlink": os.unlink}

                def step(name):
                    def run(*args):
                        if len(steps) == stop_at:
                            raise OSError("stopped at step %d" % stop_at)
                        steps.append(name)
                        return real[name](*args)
                    return run

                os.replace, os.unlink = step("replace"), step("unlink")
                try:
                    with self.assertRaises((OSError, lay_root.RootError)):
                        lay_root.make_cert(conf_dir)
                finally:
                    os.replace, os.unlink = real["replace"], real["unlink"]
                if os.path.exists(crt):
                    with open(crt, "rb") as f:
                        self.assertEqual(old_cert, f.read(), "a certificate in place after the stop is the old one")
                    self.assertFalse(os.path.exists(key), "no new key beside the old certificate")
                lay_root.make_cert(conf_dir)
                self.assertEqual(public(["x509", "-in", crt, "-pubkey", "-noout"]),
                                 public(["pkey", "-in", key, "-pubout"]))

if __name__ == "__main__":
    corv_e2e.main()
