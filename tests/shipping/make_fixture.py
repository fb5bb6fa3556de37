"""Writes a fixture engine unlike the stand-in, with what a real engine brings, into a folder.

    python2 make_fixture.py FOLDER

FOLDER/engine     the engine's packages (QUENDRILL_ENGINE_DIR): Quendrill with subpackages,
                  implicit and explicit relative imports, package data read through pkgutil, its
                  own version module and torrent class, a module imported only when the engine
                  is told to go on, a non-daemon thread and an exit function
FOLDER/site       third-party modules (QUENDRILL_ENGINE_PATH): a pure package that imports a
                  standard-library module the engine does not import
FOLDER/native     a CMake project that builds the extension modules in C: Quendrill.Core._native
                  into the engine folder, and thirdext into site, which links the private shared
                  library libfixturecount.so built beside it (in FOLDER/native-build)

Build the extension modules with build_native(FOLDER, PYTHON_INCLUDE_DIR).
"""
import os
import subprocess
import sys
import textwrap

VERSION = '7.3.1-fixture'
REVISION = 'fx-42'
THREAD_LINE = 'thread: written after start returned'
EXIT_LINE = 'atexit: the exit function ran'
# Imported only where it may be missing: the build names it in its warning.
OPTIONAL_MODULE = 'fixture_optional_accelerator'
# What the engine's build is told besides its folders: a pattern of data files not to ship, and a
# file added to a package from outside the engine folder (FOLDER/extra).
LEFT_OUT_PATTERNS = ('*.draft', 'Quendrill/Data/drafts/*')
ADDED_DATA = ('Quendrill.Data', 'extra/added.txt')
# Imported only by a computed name and opened only by a path built at run time, by the tracker
# told "hidden": the completeness check finds both.
HIDDEN_MODULE = 'colorsys'
HIDDEN_DATA = 'Quendrill/Data/notes.draft'


def catalogue(translations):
    """The bytes of a gettext catalogue (.mo) of the {message: translation} pairs."""
    import struct
    entries = dict(translations)
    # The catalogue's header: its charset.
    entries[''] = 'Content-Type: text/plain; charset=UTF-8\n'
    pairs = sorted(entries.items())
    header_size = 7 * 4
    table_size = 8 * len(pairs)
    strings = ''
    originals = []
    translated = []
    offset = header_size + 2 * table_size
    for key, value in pairs:
        originals.append((len(key), offset + len(strings)))
        strings += key + '\0'
    for key, value in pairs:
        translated.append((len(value), offset + len(strings)))
        strings += value + '\0'
    parts = [struct.pack('<7I', 0x950412de, 0, len(pairs), header_size,
                         header_size + table_size, 0, 0)]
    parts.extend(struct.pack('<2I', *entry) for entry in originals + translated)
    parts.append(strings)
    return ''.join(parts)

ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = %r\nVERSION_REV = %r\n' % (VERSION, REVISION),
    'Quendrill/Core/__init__.py': '',
    # The engine's own torrent class: MD5 of the whole file, 32 digits, unlike the stand-in's.
    'Quendrill/Core/TorrentDef.py': '''
        import hashlib

        class TorrentDef(object):
            def __init__(self, data):
                self.data = data

            @staticmethod
            def load(path):
                handle = open(path, 'rb')
                try:
                    return TorrentDef(handle.read())
                finally:
                    handle.close()

            def get_infohash(self):
                return hashlib.md5(self.data).digest()
        ''',
    # Implicit relative import (Python 2: "import tables" is Quendrill.Core.tables first) and
    # explicit relative imports, of a sibling, a subpackage and a package one level up.
    'Quendrill/Core/engine.py': '''
        import tables
        from . import tables as same_tables
        from .util import text
        from ..Data import loader
        try:
            import %s
        except ImportError:
            pass

        def describe():
            return '%%s %%s %%s' %% (tables.NAME, same_tables is tables, text.shout('relative'))
        ''' % OPTIONAL_MODULE,
    'Quendrill/Core/tables.py': 'NAME = "tables:" + __name__\n',
    'Quendrill/Core/util/__init__.py': '',
    'Quendrill/Core/util/text.py': '''
        from .. import tables

        def shout(word):
            return word.upper() + '!' + tables.NAME.split(':')[1]
        ''',
    'Quendrill/Data/__init__.py': '',
    'Quendrill/Data/loader.py': '''
        import pkgutil

        def greeting():
            return pkgutil.get_data('Quendrill.Data', 'greeting.txt').strip()

        def deep():
            # Through the loader, as a package reads a file beside its module.
            import os
            path = os.path.join(os.path.dirname(__file__), 'texts', 'deep.txt')
            return __loader__.get_data(path).strip()
        ''',
    'Quendrill/Data/greeting.txt': 'hello from package data\n',
    'Quendrill/Data/texts/deep.txt': 'deep data, one folder down\n',
    'Quendrill/Late/__init__.py': '',
    'Quendrill/Late/later.py': 'CONTENTS = "old"\n',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''
        import atexit
        import sys
        import threading

        import Quendrill.Core._native as native
        from Quendrill.Core import engine
        from Quendrill.Data import loader
        import thirdpure
        import thirdext

        def late_line(started):
            started.wait()
            sys.stdout.write(%(thread)r + '\\n')

        def at_exit():
            sys.stdout.write(%(exit)r + '\\n')

        def start(apptype, program_dir):
            print 'console', apptype
            print 'relative', engine.describe()
            print 'data', loader.greeting(), '|', loader.deep()
            print 'native', native.answer(), native.__name__, native.__file__[len(program_dir):]
            print 'thirdparty', thirdpure.similarity('engine', 'engines'), thirdext.count()
            print 'loader', type(engine.__loader__).__name__, engine.__file__[len(program_dir):]
            print 'path', [entry[len(program_dir):] for entry in __import__('Quendrill').__path__]
            returned = threading.Event()
            threading.Thread(target=late_line, args=(returned,)).start()
            atexit.register(at_exit)
            print 'start returns'
            sys.stdout.flush()
            returned.set()
        ''' % {'thread': THREAD_LINE, 'exit': EXIT_LINE},
    'Quendrill/Plugin/EngineGtk.py': '''
        def start(apptype, program_dir):
            print 'gtk', apptype
        ''',
    'Quendrill/Plugin/EngineWx.py': '''
        def start(apptype, program_dir):
            print 'wx', apptype
        ''',
    'Quendrill/Tools/__init__.py': '',
    # Told "features", it tries what a real application does, one line each.
    'Quendrill/Tools/createlivestream.py': '''
        import sys

        def main(apptype, params):
            if params[:1] != ['features']:
                print 'stream', apptype, params
                return
            from Quendrill.Data import features
            for name in features.NAMES:
                try:
                    result = getattr(features, name)(*params[1:])
                except Exception, e:
                    result = 'failed: %s: %s' % (type(e).__name__, e)
                print '%s: %s' % (name, result)
                sys.stdout.flush()
        ''',
    'Quendrill/Data/features.py': '''
        import os

        HERE = os.path.dirname(__file__)
        NAMES = ['program_name', 'file_data', 'gettext_catalogue', 'strptime', 'ctypes_libc',
                 'sqlite_memory', 'third_party_data', 'added_data', 'tls']

        def program_name(*ignored):
            import sys
            return os.path.basename(sys.argv[0])

        def file_data(*ignored):
            # Data beside the module, found as a plain install finds it.
            folder = os.path.join(HERE, 'help')
            topics = sorted(os.listdir(folder))
            text = open(os.path.join(folder, topics[0])).read().strip()
            return '%s %s %s' % (topics, text, os.path.isdir(folder))

        def gettext_catalogue(*ignored):
            import gettext
            translation = gettext.translation('fixture', os.path.join(HERE, 'locale'), ['fr'])
            return translation.ugettext('hello')

        def strptime(*ignored):
            import time
            return time.strptime('2026-12-15', '%Y-%m-%d').tm_yday

        def ctypes_libc(*ignored):
            import ctypes
            return ctypes.CDLL(None).strlen('seven!!')

        def sqlite_memory(*ignored):
            import sqlite3
            return sqlite3.connect(':memory:').execute('select 6 * 7').fetchone()[0]

        def third_party_data(*ignored):
            import thirddata
            return thirddata.table()

        def added_data(*ignored):
            import pkgutil
            return pkgutil.get_data('Quendrill.Data', 'added.txt').strip()

        def tls(certificate=None, key=None):
            # A server on the loopback address with the certificate given, and a client that
            # trusts only that certificate.
            if certificate is None:
                return 'no certificate given'
            import socket
            import ssl
            import threading
            listener = socket.socket()
            listener.bind(('127.0.0.1', 0))
            listener.listen(1)

            def serve():
                connection = ssl.wrap_socket(listener.accept()[0], server_side=True,
                                             certfile=certificate, keyfile=key)
                connection.sendall('over tls\\n')
                connection.close()
            server = threading.Thread(target=serve)
            server.start()
            client = ssl.wrap_socket(socket.create_connection(listener.getsockname()),
                                     cert_reqs=ssl.CERT_REQUIRED, ca_certs=certificate)
            line = client.recv(100).strip()
            protocol = client.cipher()[1]
            client.close()
            server.join()
            return '%s %s' % (line, protocol.startswith('TLS'))
        ''',
    'Quendrill/Data/help/dates.txt': 'dates: how dates are parsed\n',
    'Quendrill/Data/help/topics.txt': 'topics: the list of topics\n',
    HIDDEN_DATA: 'notes of the engine team\n',
    'Quendrill/Data/drafts/old.txt': 'an old draft\n',
    # Build inputs: never shipped.
    'Quendrill/Core/native_src.c': 'int unused;\n',
    'Quendrill/Core/native_src.h': 'int unused;\n',
    'Quendrill/setup.py': 'raise SystemExit("a build script, never shipped")\n',
    # Told "late", it waits for a line on standard input, then imports a module it never touched
    # (by a computed name) and reloads it.
    'Quendrill/Tools/createnode.py': '''
        import sys

        def main(apptype, params, fake_client=False):
            print 'node', apptype, params, fake_client
            if params[:1] == ['late']:
                print 'waiting'
                sys.stdout.flush()
                sys.stdin.readline()
                name = '.'.join(['Quendrill', 'Late', 'later'])
                __import__(name)
                module = reload(sys.modules[name])
                print 'late', module.CONTENTS
        ''',
    'Quendrill/Tools/create_multi_torrent.py': '''
        def main(params):
            print 'multi', params
        ''',
    # Told "hidden", it imports a module by a computed name and opens a data file by a path built
    # at run time.
    'Quendrill/Tools/createtracker.py': '''
        import os

        def main(apptype, params):
            print 'tracker', apptype, params
            if params[:1] == ['hidden']:
                module = __import__(''.join(['color', 'sys']))
                folder = os.path.join(os.path.dirname(os.path.dirname(__file__)), 'Data')
                notes = open(os.path.join(folder, 'notes' + '.draft')).read().strip()
                print 'hidden', module.__name__, notes
        ''',
}

SITE = {
    'thirdpure/__init__.py': 'from thirdpure.compare import similarity\n',
    # A third-party package that finds its data beside its module.
    'thirddata/__init__.py': '''
        import os

        def table():
            return open(os.path.join(os.path.dirname(__file__), 'table.txt')).read().strip()
        ''',
    'thirddata/table.txt': 'third-party table\n',
    # difflib: the engine itself never imports it.
    'thirdpure/compare.py': '''
        import difflib

        def similarity(first, second):
            return '%.2f' % difflib.SequenceMatcher(None, first, second).ratio()
        ''',
}

NATIVE = {
    'CMakeLists.txt': '''
        cmake_minimum_required(VERSION 3.16)
        project(fixture_native C)
        # Where the extension modules go, and the interpreter's headers.
        set(ENGINE_DIR "" CACHE PATH "")
        set(SITE_DIR "" CACHE PATH "")
        set(PYTHON_INCLUDE_DIR "" CACHE PATH "")
        add_library(_native MODULE native.c)
        add_library(fixturecount SHARED count.c)
        add_library(thirdext MODULE thirdext.c)
        target_link_libraries(thirdext PRIVATE fixturecount)
        foreach(module _native thirdext)
          target_include_directories(${module} PRIVATE "${PYTHON_INCLUDE_DIR}")
          set_target_properties(${module} PROPERTIES PREFIX "")
        endforeach()
        set_target_properties(_native PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ENGINE_DIR}/Quendrill/Core")
        set_target_properties(thirdext PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${SITE_DIR}")
        ''',
    'native.c': '''
        #include <Python.h>

        static PyObject* answer(PyObject* self, PyObject* args) {
            (void)self;
            (void)args;
            return PyInt_FromLong(42);
        }

        static PyMethodDef methods[] = {{"answer", answer, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

        PyMODINIT_FUNC init_native(void) { Py_InitModule("_native", methods); }
        ''',
    'count.c': '''
        int fixture_count(void) { return 7; }
        ''',
    'thirdext.c': '''
        #include <Python.h>

        int fixture_count(void);

        static PyObject* count(PyObject* self, PyObject* args) {
            (void)self;
            (void)args;
            return PyInt_FromLong(fixture_count());
        }

        static PyMethodDef methods[] = {{"count", count, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

        PyMODINIT_FUNC initthirdext(void) { Py_InitModule("thirdext", methods); }
        ''',
}


def write_tree(folder, files):
    for name, text in sorted(files.items()):
        target = os.path.join(folder, name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        handle = open(target, 'w')
        try:
            handle.write(textwrap.dedent(text).lstrip('\n'))
        finally:
            handle.close()


def write_fixture(folder):
    write_tree(os.path.join(folder, 'engine'), ENGINE)
    locale = os.path.join(folder, 'engine', 'Quendrill', 'Data', 'locale', 'fr', 'LC_MESSAGES')
    os.makedirs(locale)
    handle = open(os.path.join(locale, 'fixture.mo'), 'wb')
    try:
        handle.write(catalogue({'hello': 'bonjour'}))
    finally:
        handle.close()
    write_tree(folder, {ADDED_DATA[1]: 'added from outside the engine folder\n'})
    write_tree(os.path.join(folder, 'site'), SITE)
    write_tree(os.path.join(folder, 'native'), NATIVE)


def build_native(folder, python_include_dir):
    """Builds the extension modules with CMake; returns (status, output)."""
    build = os.path.join(folder, 'native-build')
    output = []
    for command in (['cmake', '-S', os.path.join(folder, 'native'), '-B', build,
                     '-DENGINE_DIR=' + os.path.join(folder, 'engine'),
                     '-DSITE_DIR=' + os.path.join(folder, 'site'),
                     '-DPYTHON_INCLUDE_DIR=' + python_include_dir],
                    ['cmake', '--build', build]):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output.append(process.communicate()[0])
        if process.returncode != 0:
            return process.returncode, ''.join(output)
    return 0, ''.join(output)


if __name__ == '__main__':
    write_fixture(sys.argv[1])
