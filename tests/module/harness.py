"""Runs the built module in the real interpreter, in subprocesses, with fixture packages.

Environment (set by CTest):
  QUENDRILL_PYTHON     the Python 2 interpreter the module was built for
  QUENDRILL_DIST_DIR   the distribution folder: quendrill, core.so, quendrillengine, pycompat27.pyd
  QUENDRILL_PRELOAD    optional: libraries to preload into every interpreter started (sanitizers)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

PYTHON = os.environ.get('QUENDRILL_PYTHON', sys.executable)
DIST_DIR = os.environ.get('QUENDRILL_DIST_DIR', '')
CORE_SO = os.path.join(DIST_DIR, 'core.so')
HOST = os.path.join(DIST_DIR, 'quendrill')


class Result(object):
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return 'Result(status=%r, out=%r, err=%r)' % (self.status, self.out, self.err)


def child_env(extra=None):
    env = dict(os.environ)
    env.pop('PYTHONPATH', None)
    env.pop('PYTHONHOME', None)
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    preload = os.environ.get('QUENDRILL_PRELOAD')
    if preload:
        env['LD_PRELOAD'] = preload
    if extra:
        env.update(extra)
    return env


def run_process(args, cwd=None, env=None, stdin_data=None):
    """Runs a command; stdout and stderr are pipes. Returns a Result."""
    process = subprocess.Popen(args, cwd=cwd, env=child_env(env), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(stdin_data)
    return Result(process.returncode, out, err)


class Sandbox(object):
    """A temporary folder holding core.so alone (unless asked otherwise) and fixture files."""

    def __init__(self, files=None, with_engine=False):
        self.root = tempfile.mkdtemp(prefix='quendrill-test-')
        self.modules = os.path.join(self.root, 'modules')
        os.mkdir(self.modules)
        os.symlink(CORE_SO, os.path.join(self.modules, 'core.so'))
        if with_engine:
            os.symlink(os.path.join(DIST_DIR, 'quendrillengine'),
                       os.path.join(self.modules, 'quendrillengine'))
        for name, text in (files or {}).items():
            self.write(name, text)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, text, binary=False):
        """Writes a file below the modules folder (fixture packages), dedented unless binary."""
        target = os.path.join(self.modules, name)
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        handle = open(target, 'wb')
        try:
            handle.write(text if binary else textwrap.dedent(text))
        finally:
            handle.close()
        return target

    def run(self, code, args=(), cwd=None, env=None, script='main_script.py'):
        """Runs `code` as a script in the sandbox, the modules folder first on sys.path."""
        script_path = os.path.join(self.root, script)
        handle = open(script_path, 'w')
        try:
            handle.write('import sys\nsys.path.insert(0, %r)\n' % self.modules)
            handle.write(textwrap.dedent(code))
        finally:
            handle.close()
        return run_process([PYTHON, script_path] + list(args), cwd=cwd or self.root, env=env)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class SandboxTestCase(unittest.TestCase):
    """Gives each test a fresh Sandbox as self.box."""
    with_engine = False

    def setUp(self):
        self.box = Sandbox(with_engine=self.with_engine)

    def tearDown(self):
        self.box.close()

    def run_code(self, code, files=None, **kwargs):
        for name, text in (files or {}).items():
            self.box.write(name, text)
        return self.box.run(code, **kwargs)


def main():
    if not os.path.exists(CORE_SO):
        sys.stderr.write('core.so not found in QUENDRILL_DIST_DIR=%r\n' % DIST_DIR)
        sys.exit(2)
    unittest.main()
