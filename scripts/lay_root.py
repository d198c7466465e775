#!/usr/bin/env python3
"""Lays out an installation root for corvagent and its nginx front end.

Used by scripts/run.sh and by the end-to-end tests. The root gets:
  conf/agent_cfg.xml   port, user name, password hash and salt, worker count (0600)
  conf/pluginmgr.xml   the plug-in manifest
  bin/plugins/         the plug-in libraries given
  bin/nginx/conf/      nginx.conf from the template (ports filled in), a fresh
                       self-signed certificate and key (openssl)
  log/ tmp/ db/ bin/nginx/logs/
The password is stored only as its PBKDF2 hash with its salt.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import shutil
import string
import subprocess
import sys

PBKDF2_ITERATIONS = 50000
PBKDF2_BYTES = 64
SALT_RANDOM_BYTES = 30


def gen_salt():
    """40-character salt text: Base64 of 30 random bytes, zero bytes made 0x30."""
    raw = bytes(b if b != 0 else 0x30 for b in secrets.token_bytes(SALT_RANDOM_BYTES))
    return base64.b64encode(raw).decode()


def hash_password(password, salt):
    """Base64 of PBKDF2-HMAC-SHA-256 over the salt text as stored."""
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt.encode(), PBKDF2_ITERATIONS, PBKDF2_BYTES)
    return base64.b64encode(digest).decode()


def gen_password(length=20):
    """A password with lower and upper case letters, digits and a special character."""
    alphabet = string.ascii_letters + string.digits
    while True:
        body = "".join(secrets.choice(alphabet) for _ in range(length - 1))
        pw = body + secrets.choice("#%+=_")
        if any(c.islower() for c in pw) and any(c.isupper() for c in pw) and any(c.isdigit() for c in pw):
            return pw


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def agent_config(port, user, pw_hash, salt, workers):
    lines = ["<Config>", "  <System>", "    <port>%d</port>" % port, "    <name>%s</name>" % user,
             "    <hash>%s</hash>" % pw_hash, "    <sl>%s</sl>" % salt]
    if workers is not None:
        lines.append("    <taskpoll_worker_count>%d</taskpoll_worker_count>" % workers)
    lines += ["  </System>", "</Config>", ""]
    return "\n".join(lines)


def manifest(entries):
    """entries: (name, version, service, lazyload) tuples."""
    lines = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<Config>", "  <PluginList>"]
    for name, version, service, lazy in entries:
        lines.append("    <Plugin name=\"%s\" version=\"%s\" service=\"%s\" lazyload=\"%s\"/>"
                     % (name, version, service, lazy))
    lines += ["  </PluginList>", "</Config>", ""]
    return "\n".join(lines)


def nginx_conf(template_text, https_port, agent_port):
    """The template with the HTTPS and FastCGI ports replaced."""
    text, n1 = re.subn(r"(listen\s+127\.0\.0\.1:)\d+", r"\g<1>%d" % https_port, template_text, count=1)
    text, n2 = re.subn(r"(fastcgi_pass\s+127\.0\.0\.1:)\d+", r"\g<1>%d" % agent_port, text, count=1)
    if n1 != 1 or n2 != 1:
        raise ValueError("nginx template lacks its listen or fastcgi_pass line")
    return text


def make_cert(conf_dir):
    crt = os.path.join(conf_dir, "server.crt")
    key = os.path.join(conf_dir, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", crt],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return crt


def lay_root(root, template, https_port, agent_port, plugins=(), entries=(), user="admin", password=None,
             workers=None):
    """Creates the root; returns a dict with the password and the certificate path."""
    for sub in ("bin/plugins", "bin/nginx/conf", "bin/nginx/logs", "conf", "log", "tmp", "db"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    if password is None:
        password = gen_password()
    salt = gen_salt()
    write_private(os.path.join(root, "conf", "agent_cfg.xml"),
                  agent_config(agent_port, user, hash_password(password, salt), salt, workers))
    with open(os.path.join(root, "conf", "pluginmgr.xml"), "w") as f:
        f.write(manifest(entries))
    for p in plugins:
        shutil.copy2(p, os.path.join(root, "bin", "plugins", os.path.basename(p)))
    with open(template) as f:
        conf = nginx_conf(f.read(), https_port, agent_port)
    with open(os.path.join(root, "bin", "nginx", "conf", "nginx.conf"), "w") as f:
        f.write(conf)
    crt = make_cert(os.path.join(root, "bin", "nginx", "conf"))
    return {"password": password, "cert": crt, "user": user}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--template", required=True)
    ap.add_argument("--https-port", type=int, required=True)
    ap.add_argument("--agent-port", type=int, required=True)
    ap.add_argument("--plugin", action="append", default=[], help="library file to copy into bin/plugins")
    ap.add_argument("--entry", action="append", default=[], help="manifest entry name:version:service")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--workers", type=int)
    args = ap.parse_args()
    entries = []
    for e in args.entry:
        name, version, service = e.split(":")
        entries.append((name, version, service, 1))
    info = lay_root(args.root, args.template, args.https_port, args.agent_port, args.plugin, entries, args.user,
                    None, args.workers)
    json.dump(info, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
