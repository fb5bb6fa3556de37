"""The Windows interpreter, python.exe and python27.dll, under Wine: it imports its standard
library, its built-in and extension modules work, and what it lacks is what the README names."""
import wintest

# Modules and a use of each that fails when the module is there but broken.
MODULE_CHECKS = [
    ('os', "os.path.join('a', 'b') == 'a\\\\b' and os.name == 'nt'"),
    ('nt', "nt.getcwd() != ''"),
    ('msvcrt', "msvcrt.get_osfhandle(1) != -1"),
    ('_winreg', "_winreg.OpenKey(_winreg.HKEY_LOCAL_MACHINE, 'Software') is not None"),
    ('zlib', "zlib.decompress(zlib.compress('x' * 1000)) == 'x' * 1000"),
    ('hashlib', "hashlib.sha1('abc').hexdigest() == 'a9993e364706816aba3e25717850c26c9cd0d89d' and "
                "hashlib.sha512('').hexdigest().startswith('cf83e135')"),
    ('_socket', "_socket.socket().close() is None"),
    ('socket', "(lambda s: (s.bind(('127.0.0.1', 0)), s.getsockname()[0])[1])(socket.socket()) == '127.0.0.1'"),
    ('select', "(lambda s: select.select([], [s], [], 5)[1] == [s])("
               "__import__('socket').socket(2, 2))"),
    ('_multiprocessing', "_multiprocessing.win32.GetLastError() >= 0"),
    ('pyexpat', "pyexpat.ParserCreate().Parse('<a/>', True) == 1"),
    ('xml.etree.cElementTree', "xml.etree.cElementTree.fromstring('<a><b/></a>')[0].tag == 'b'"),
    ('unicodedata', "unicodedata.name(u'\\u00e9') == 'LATIN SMALL LETTER E WITH ACUTE'"),
    ('winsound', "hasattr(winsound, 'PlaySound')"),
    ('_msi', "hasattr(_msi, 'OpenDatabase')"),
    ('json', "json.loads('[1, {\"a\": 2}]') == [1, {'a': 2}]"),
    ('subprocess', "subprocess.list2cmdline(['a b', 'c']) == '\"a b\" c'"),
    ('threading', "threading.Thread(target=lambda: None).start() is None"),
    ('encodings.mbcs', "u'abc'.encode('mbcs') == 'abc'"),
    ('_codecs_jp', "u'\\u3042'.encode('shift_jis') == '\\x82\\xa0'"),
    ('datetime', "datetime.date(2020, 4, 20).isoformat() == '2020-04-20'"),
    ('mmap', "mmap.mmap(-1, 16).size() == 16"),
    ('zipimport', "zipimport.zipimporter is not None"),
]

# Needs a library that no Debian package builds for Windows; the README names them.
NOT_BUILT = ['_ssl', '_hashlib', '_bsddb', '_tkinter']


class InterpreterTest(wintest.TestCase):
    def test_imports_and_uses_its_modules(self):
        # One interpreter checks them all, each in a function of its own: the module name and
        # True, or the failure.
        lines = ['import sys, traceback']
        for index, (module, check) in enumerate(MODULE_CHECKS):
            lines += ['def check_%d():' % index,
                      '    import %s' % module,
                      '    return bool(%s)' % check,
                      'try:',
                      '    print %r, check_%d()' % (module, index),
                      'except Exception:',
                      '    print %r, repr(traceback.format_exc())' % module]
        result = wintest.run_python('\n'.join(lines) + '\n')
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertEqual(result.out.splitlines(), ['%s True' % module for module, check in MODULE_CHECKS])

    def test_version_and_platform(self):
        result = wintest.run_python(
            'import sys, struct\n'
            'print sys.version_info[:3], sys.platform, struct.calcsize("P"), sys.maxunicode\n'
            'print sys.version')
        self.assertEqual(result.status, 0, result)
        first, second = result.out.splitlines()
        self.assertEqual(first, '(2, 7, 18) win32 8 65535')
        # the release's date, not the build's: two builds give the same DLL
        self.assertTrue(second.startswith('2.7.18 (default, Apr 19 2020, 00:00:00)'), second)

    def test_what_is_not_built_is_missing(self):
        code = ('import sys\n'
                'for name in %r:\n'
                '    try:\n'
                '        __import__(name)\n'
                '    except ImportError:\n'
                '        print name\n' % NOT_BUILT)
        result = wintest.run_python(code)
        self.assertEqual((result.status, result.out.split()), (0, NOT_BUILT), result)


if __name__ == '__main__':
    wintest.run_tests()
