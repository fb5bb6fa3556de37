"""The Windows interpreter's modules that bring libraries of their own, under Wine: _ctypes (the
bundled libffi on the x64 calling convention): foreign calls with every kind of argument and
result, callbacks from C, structures by value, the library finder, and the interpreter's own ctypes
tests; bz2 (libbz2): round trips, streams, damaged data refused; _sqlite3 (SQLite): the release
built, statements, transactions, a database file, damaged files and bad statements refused. The
distribution folder carries them in lib/."""
import os

import wintest

CTYPES_CHECKS = r'''
import ctypes, ctypes.util, os, sys
from ctypes import *
kernel32 = windll.kernel32
msvcrt = CDLL('msvcrt')

# a result from the system, checked against the interpreter's own answer
assert kernel32.GetCurrentProcessId() == os.getpid(), 'pid'
# 64-bit integers, doubles and pointers in and out: no truncation to 32 bits
msvcrt._strtoi64.restype = c_longlong
msvcrt._strtoi64.argtypes = [c_char_p, POINTER(c_char_p), c_int]
assert msvcrt._strtoi64('-9000000000123', None, 10) == -9000000000123, '_strtoi64'
msvcrt.pow.restype = c_double
msvcrt.pow.argtypes = [c_double, c_double]
assert msvcrt.pow(2.0, 0.5) == 2.0 ** 0.5, 'pow'
msvcrt.strchr.restype = c_void_p
buffer = create_string_buffer('abcdef')
assert msvcrt.strchr(buffer, ord('d')) == addressof(buffer) + 3, 'strchr'
# more arguments than the four registers: the rest go on the stack, doubles mixed in
text = create_string_buffer(128)
# (long double is the system's: the Microsoft C runtime's is double)
msvcrt._snprintf(text, 128, '%d %s %.2f %d %.1f %lld %c %.2Lf', 1, 'two', c_double(3.25), 4,
                 c_double(-5.5), c_longlong(1 << 40), ord('z'), c_longdouble(6.75))
assert text.value == '1 two 3.25 4 -5.5 1099511627776 z 6.75', text.value
assert sizeof(c_longdouble) == 8

# a callback from C: qsort calls back into Python for every comparison
CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
calls = []
def compare(a, b):
    calls.append(1)
    return a[0] - b[0]
values = (c_int * 8)(5, -1, 7, 3, 0, 2, 9, -4)
msvcrt.qsort(values, len(values), sizeof(c_int), CMP(compare))
assert list(values) == [-4, -1, 0, 2, 3, 5, 7, 9] and calls, list(values)
# a callback that returns a double and takes more than four arguments
MANY = CFUNCTYPE(c_double, c_int, c_double, c_int, c_double, c_int, c_double)
many = MANY(lambda a, b, c, d, e, f: a + b + c + d + e + f)
assert many(1, 0.5, 2, 0.25, 3, 0.125) == 6.875, 'callback through ctypes'
# an exception in a callback is reported and the call goes on with a zero result
def failing(a, b):
    raise ValueError('inside the callback')
errors = []
sys.stderr = type('Capture', (), {'write': lambda self, data: errors.append(data)})()
msvcrt.qsort(values, 2, sizeof(c_int), CMP(failing))
sys.stderr = sys.__stderr__
assert 'inside the callback' in ''.join(errors), errors

# a structure that the system fills in
class SYSTEMTIME(Structure):
    _fields_ = [(name, c_ushort) for name in ('year', 'month', 'weekday', 'day', 'hour', 'minute',
                                               'second', 'milliseconds')]
now = SYSTEMTIME()
kernel32.GetSystemTime(byref(now))
assert 2000 < now.year < 3000 and 1 <= now.month <= 12, (now.year, now.month)
# structures by value: returned in a register by the C library, and passed to a callback both in
# a register (8 bytes) and by a hidden reference (24 bytes)
class DIV(Structure):
    _fields_ = [('quot', c_int), ('rem', c_int)]
msvcrt.div.restype = DIV
msvcrt.div.argtypes = [c_int, c_int]
quotient = msvcrt.div(-17, 5)
assert (quotient.quot, quotient.rem) == (-3, -2), (quotient.quot, quotient.rem)
class Big(Structure):
    _fields_ = [('x', c_double), ('y', c_double), ('z', c_longlong)]
MIXED = CFUNCTYPE(c_double, Big, DIV, c_float, Big)
mixed = MIXED(lambda a, d, f, b: a.x * 1000 + a.y * 100 + a.z + d.quot * 10 + d.rem + f + b.z)
assert mixed(Big(1.5, -2.0, 1 << 50), DIV(3, 4), 0.5, Big(0, 0, 7)) == 1500 - 200 + (1 << 50) + 34 + 0.5 + 7
assert sizeof(Big) == 24 and alignment(Big) == 8 and sizeof(c_void_p) == 8 and sizeof(c_long) == 4

# the library finder and the system's error codes
assert ctypes.util.find_library('kernel32').lower().endswith('\\system32\\kernel32.dll'), 'find_library'
kernel32.SetLastError(1234)
assert GetLastError() == 1234, 'GetLastError'
try:
    WinDLL('no-such-library-here.dll')
except WindowsError as e:
    assert e.winerror == 126, e.winerror
else:
    raise AssertionError('a missing library was loaded')
assert FormatError(2).strip() != '', 'FormatError'
print 'ctypes ok'
'''

BZ2_CHECKS = r'''
import bz2, os
samples = ['', 'x', 'abc' * 100000, os.urandom(200000), ''.join(chr(i % 256) for i in range(70000))]
for data in samples:
    for level in (1, 9):
        packed = bz2.compress(data, level)
        assert packed.startswith('BZh%d' % level), packed[:4]
        assert bz2.decompress(packed) == data, (len(data), level)
# incremental: compressed in pieces, decompressed one byte at a time
compressor = bz2.BZ2Compressor()
packed = ''.join(compressor.compress(piece) for piece in ('alpha ' * 5000, 'beta ' * 5000)) + compressor.flush()
decompressor = bz2.BZ2Decompressor()
out = ''.join(decompressor.decompress(packed[i]) for i in range(len(packed)))
assert out == 'alpha ' * 5000 + 'beta ' * 5000, len(out)
# a file written and read back through the library's own file layer
path = os.path.join(os.environ['TEMP'], 'quendrill-bz2-test.bz2')
writer = bz2.BZ2File(path, 'w')
writer.write('line\n' * 10000)
writer.close()
reader = bz2.BZ2File(path)
assert reader.readlines() == ['line\n'] * 10000
reader.close()
os.remove(path)
# damaged data is refused, never taken
damaged = bz2.compress('payload' * 1000)
damaged = damaged[:40] + chr(ord(damaged[40]) ^ 0xff) + damaged[41:]
for bad in (damaged, 'BZh9' + 'x' * 100):
    try:
        bz2.decompress(bad)
    except (IOError, EOFError, ValueError):
        pass
    else:
        raise AssertionError('damaged data was taken')
try:
    bz2.decompress(bz2.compress('payload')[:-5])
except (EOFError, ValueError):
    pass
else:
    raise AssertionError('truncated data was taken')
print 'bz2 ok'
'''

SQLITE_CHECKS = r'''
import os, sqlite3
assert sqlite3.sqlite_version == '3.40.1', sqlite3.sqlite_version
db = sqlite3.connect(':memory:')
db.execute('create table t (k integer primary key, name text, data blob, x real)')
rows = [(i, u'n\u00e9%d' % i, buffer(os.urandom(i)), i / 3.0) for i in range(500)]
db.executemany('insert into t values (?, ?, ?, ?)', rows)
db.commit()
got = db.execute('select k, name, data, x from t order by k').fetchall()
assert [(k, n, str(d), x) for k, n, d, x in got] == [(k, n, str(d), x) for k, n, d, x in rows]
assert db.execute("select count(*), sum(k) from t where name like 'n%'").fetchone() == (500, 124750)
# a transaction rolled back leaves nothing
db.execute('insert into t values (1000, null, null, null)')
db.rollback()
assert db.execute('select count(*), count(k = 1000 or null) from t').fetchone() == (500, 0)
for bad in ('select * from missing', 'selec 1'):
    try:
        db.execute(bad)
    except sqlite3.OperationalError:
        pass
    else:
        raise AssertionError(bad)
try:
    db.execute('insert into t values (1, null, null, null)')
except sqlite3.IntegrityError:
    pass
else:
    raise AssertionError('a duplicate key was taken')
# a database file, written, closed, read again; a file that is no database is refused
path = os.path.join(os.environ['TEMP'], 'quendrill-sqlite-test.db')
if os.path.exists(path):
    os.remove(path)
disk = sqlite3.connect(path)
disk.execute('create table kv (k text primary key, v text)')
disk.executemany('insert into kv values (?, ?)', [(str(i), 'v' * i) for i in range(200)])
disk.commit()
disk.close()
disk = sqlite3.connect(path)
assert disk.execute('select v from kv where k = ?', ('150',)).fetchone() == ('v' * 150,)
disk.close()
open(path, 'wb').write('this is not a database' * 100)
try:
    sqlite3.connect(path).execute('select * from kv')
except sqlite3.DatabaseError:
    pass
else:
    raise AssertionError('a damaged file was read')
os.remove(path)
print 'sqlite ok'
'''


class CtypesTest(wintest.TestCase):
    def test_foreign_calls_callbacks_and_structures(self):
        result = wintest.run_python(CTYPES_CHECKS)
        self.assertOk(result, 'ctypes ok\n', result)


class Bz2Test(wintest.TestCase):
    def test_round_trips_and_damaged_data(self):
        result = wintest.run_python(BZ2_CHECKS)
        self.assertOk(result, 'bz2 ok\n', result)


class CtypesSuiteTest(wintest.TestCase):
    def test_the_interpreters_own_ctypes_tests(self):
        # ctypes.test with the helper modules it calls into (_ctypes_test, _testcapi), which the
        # build makes for the tests alone. Its Windows tests skip one case, test_SEH: a fault
        # inside a foreign call ends the process instead of raising WindowsError, since only
        # Microsoft C has structured exception handling in C.
        helpers = wintest.windows_path(os.path.join(os.environ['QUENDRILL_BUILD_DIR'], 'windows', 'python',
                                                    'test-modules'))
        code = ('import os, sys, unittest\n'
                'sys.path.insert(0, %r)\n'
                'import ctypes.test, _ctypes_test\n'
                'assert os.path.dirname(_ctypes_test.__file__) == sys.path[0]\n'
                'folder = os.path.dirname(ctypes.test.__file__)\n'
                'suite = unittest.TestSuite()\n'
                'for name in sorted(os.listdir(folder)):\n'
                '    if name.startswith("test_") and name.endswith(".py"):\n'
                '        suite.addTests(unittest.defaultTestLoader.loadTestsFromName("ctypes.test." + name[:-3]))\n'
                'result = unittest.TextTestRunner(verbosity=2).run(suite)\n'
                'sys.exit(0 if result.wasSuccessful() else 1)\n' % helpers)
        result = wintest.run_python(code)
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.err.rstrip().endswith('OK (skipped=%d)' % result.err.count('... skipped')), result.err)


class SqliteTest(wintest.TestCase):
    def test_statements_transactions_and_files(self):
        result = wintest.run_python(SQLITE_CHECKS)
        self.assertOk(result, 'sqlite ok\n', result)


class DistributionTest(wintest.TestCase):
    def test_the_distribution_carries_them(self):
        # The extension modules load from the distribution's library folder, first on the path
        # (its python27.zip holds only what the engine reaches: ctypes comes from the source).
        lib = os.path.join(wintest.DIST_DIR, 'lib')
        names = ['_ctypes.pyd', 'bz2.pyd', '_sqlite3.pyd']
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(lib, name)), name)
        path = [wintest.windows_path(lib), wintest.windows_path(wintest.PYTHON_LIB)]
        code = ('import sys\n'
                'sys.path[:] = %r\n'
                'import ctypes, bz2, sqlite3, _ctypes, _sqlite3\n'
                'print ctypes.windll.kernel32.GetCurrentProcessId() > 0, bz2.decompress(bz2.compress("x" * 9)),\n'
                'print sqlite3.connect(":memory:").execute("select 6 * 7").fetchone()[0],\n'
                'print [module.__file__.lower() for module in (_ctypes, bz2, _sqlite3)]\n' % path)
        result = wintest.run_python(code, env={'PYTHONPATH': ';'.join(path)})
        self.assertOk(result, 'True xxxxxxxxx 42 %r\n' % [wintest.windows_path(os.path.join(lib, name)).lower()
                                                            for name in names], result)


if __name__ == '__main__':
    wintest.run_tests()
