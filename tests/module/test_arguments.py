"""run(params=None): argument binding, its errors, and any object as params."""
import re
import textwrap

import harness
from harness import SandboxTestCase, run_reporting

# The probe succeeds (nothing printed at load); the hook serves no path entry.
COMPAT = harness.QUIET_COMPAT

# Mode "node" hands params to main, which keeps what it got.
NODE = {
    'Quendrill/__init__.py': '',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createnode.py': '''\
        received = []
        def main(apptype, params, **keywords):
            received.append((apptype, params, keywords))
    ''',
}

RUN_ENTRY = re.compile(r'^core\.run \(core/[a-z_/]+\.cpp:[1-9][0-9]*\)$')

POSITIONAL = 'run() takes at most 1 positional argument (%d given)'
MULTIPLE = "run() got multiple values for keyword argument 'params'"
UNEXPECTED = "run() got an unexpected keyword argument '%s'"
NOT_STRINGS = 'run() keywords must be strings'

# (positional arguments, keyword dictionary, message of the TypeError), as source text evaluated
# in the script, where Str is a subclass of str and P a list.
ARGUMENT_ERRORS = [
    ('(P, P)', '{}', POSITIONAL % 2),
    ('(1, 2, 3)', '{}', POSITIONAL % 3),
    ('tuple(range(12))', '{}', POSITIONAL % 12),
    ('(None, None)', '{}', POSITIONAL % 2),
    # Keywords are not counted, nor examined, once the count is wrong.
    ('(P, P)', "{'params': P}", POSITIONAL % 2),
    ('(P, P)', "{'foo': 1}", POSITIONAL % 2),
    ('(P, P)', '{1: 2}', POSITIONAL % 2),
    ('(P,)', "{'params': P}", MULTIPLE),
    ('(None,)', "{'params': None}", MULTIPLE),
    ('(P,)', "{Str('params'): P}", MULTIPLE),
    ('()', "{'foo': 1}", UNEXPECTED % 'foo'),
    ('()', "{'params': P, 'foo': 2}", UNEXPECTED % 'foo'),
    ('(P,)', "{'foo': 2}", UNEXPECTED % 'foo'),
    ('()', "{Str('foo'): 1}", UNEXPECTED % 'foo'),
    ('()', "{'Params': 1}", UNEXPECTED % 'Params'),
    ('()', "{'param': 1}", UNEXPECTED % 'param'),
    ('()', "{'paramsx': 1}", UNEXPECTED % 'paramsx'),
    ('()', "{'params\\x00': 1}", UNEXPECTED % 'params'),
    ('()', "{'': 1}", UNEXPECTED % ''),
    ('()', "{'%s%d%n': 1}", UNEXPECTED % '%s%d%n'),
    ('()', '{1: 2}', NOT_STRINGS),
    ('()', '{None: 2}', NOT_STRINGS),
    ('()', "{u'foo': 1}", NOT_STRINGS),
    ('()', "{('params',): 1}", NOT_STRINGS),
    ('(P,)', "{u'params': 2}", NOT_STRINGS),
    ('()', "{'params': P, 2: 3}", NOT_STRINGS),
]


def last_line(text):
    lines = text.splitlines()
    return lines[-1] if lines else ''


SCRIPT_CLASSES = '''\
class Str(str):
    pass
P = ['--mode', 'node']
'''


class ArgumentErrorsTest(SandboxTestCase):

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in COMPAT.items():
            self.box.write(name, text)

    def test_argument_errors(self):
        cases = [(args, kwargs) for args, kwargs, message in ARGUMENT_ERRORS]
        result, reported = run_reporting(self.box, SCRIPT_CLASSES, '''\
            import core
            outcomes = []
            for args, kwargs in %r:
                try:
                    raise LookupError('handled before the call')
                except LookupError:
                    before = sys.exc_info()
                    outcome = attempt_call(core.run, eval(args), eval(kwargs))
                outcomes.append((outcome.name(), str(outcome.exc_value), outcome.entries,
                                 same_exc_info(before, outcome.exc_info_at_end)))
            print 'still running'
            report(outcomes)
        ''' % (cases,))
        # Nothing printed by any of the calls, and the process goes on.
        self.assertEqual((result.status, result.out, result.err), (0, 'still running\n', ''))
        for (args, kwargs, message), (name, text, entries, same) in zip(ARGUMENT_ERRORS, reported):
            case = 'run(*%s, **%s)' % (args, kwargs)
            self.assertEqual((name, text), ('TypeError', message), case)
            self.assertEqual([entry[:2] for entry in entries], [('main.py', 14)], case)
            self.assertTrue(RUN_ENTRY.match(entries[0][2]), (case, entries))
            self.assertTrue(same, case)
        self.assertEqual(len(reported), len(ARGUMENT_ERRORS))

    def test_first_offending_keyword_in_iteration_order_decides(self):
        result, reported = run_reporting(self.box, '''\
            import core
            found = []
            for kwargs in [{1: 2, 'foo': 3}, {'foo': 3, 1: 2}, {'foo': 1, 'bar': 2}, {u'x': 1, 'y': 2}]:
                first = list(kwargs)[0]
                outcome = attempt_call(core.run, (), kwargs)
                found.append((repr(first), str(outcome.exc_value)))
            report(found)
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        for first, message in reported:
            first = eval(first)
            expected = UNEXPECTED % first if type(first) is str else NOT_STRINGS
            self.assertEqual(message, expected, first)


class BindingTest(SandboxTestCase):
    """What params binds to, seen through the node entry point, which receives params."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **NODE).items():
            self.box.write(name, text)

    def test_params_binds_to_none_or_the_argument(self):
        result, reported = run_reporting(self.box, SCRIPT_CLASSES, '''\
            import core
            from Quendrill.Tools import createnode
            argv = list(sys.argv)
            # Calls that leave params None: it becomes a new list, sys.argv less its first element.
            defaults = [((), {}), ((None,), {}), ((), {'params': None}), ((), {Str('params'): None}),
                        # u'params' is found by the dictionary look-up of the name.
                        ((), {u'params': None})]
            for args, kwargs in defaults:
                outcome = attempt_call(core.run, args, kwargs)
                apptype, params, keywords = createnode.received.pop()
                assert outcome.result is None and outcome.exc_type is None, outcome.exc_value
                assert params == ['from-argv'] and type(params) is list and params is not sys.argv, params
            # Calls that bind the given object: the engine gets that very list, edited in place.
            given = [lambda P: ((P,), {}), lambda P: ((), {'params': P}), lambda P: ((), {Str('params'): P}),
                     lambda P: ((), {u'params': P})]
            identities = []
            for make in given:
                P = ['first', '--mode', 'node', 'last']
                args, kwargs = make(P)
                outcome = attempt_call(core.run, args, kwargs)
                apptype, params, keywords = createnode.received.pop()
                identities.append((outcome.result, params is P, P, apptype))
            report({'argv kept': sys.argv == argv, 'given': identities})
        ''', args=['--mode', 'node', 'from-argv'])
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {'argv kept': True,
                                    'given': [(None, True, ['first', 'last'], 'quendrill')] * 4})


class AnyParamsTest(SandboxTestCase):
    """Whatever params is, the outcome is a Python exception or a specified exit, never a crash."""

    # (params as source text, exit status, stdout, last line of stderr)
    PARAMS = [
        ('5', 1, '', "TypeError: object of type 'int' has no len()"),
        ('3.5', 1, '', "TypeError: object of type 'float' has no len()"),
        ('object()', 1, '', "TypeError: object of type 'object' has no len()"),
        ('iter([1, 2])', 1, '', "TypeError: object of type 'listiterator' has no len()"),
        ('type', 1, '', "TypeError: object of type 'type' has no len()"),
        ('sys', 1, '', "TypeError: object of type 'module' has no len()"),
        ("'--mode'", 1, 'missing --mode parameter\n', ''),
        ("u'--mode node'", 1, 'missing --mode parameter\n', ''),
        ('{}', 1, 'missing --mode parameter\n', ''),
        ('xrange(3)', 1, 'missing --mode parameter\n', ''),
        ("['--mode']", 1, 'missing --mode parameter\n', ''),
        ('[None, 1, 2.5]', 1, 'missing --mode parameter\n', ''),
        ('[[]]', 1, 'missing --mode parameter\n', ''),
        ("('--mode', 'node')", 1, '', "TypeError: 'tuple' object doesn't support item deletion"),
        ("{0: '--mode', 1: 'node'}", 0, 'returned\n', ''),
        ('RaisingLen()', 1, '', 'ValueError: no length'),
        ('NegativeLen()', 1, '', 'ValueError: __len__() should return >= 0'),
        ('TextLen()', 1, '', 'TypeError: an integer is required'),
        ('HugeLen()', 1, '', 'ImportError: No module named version'),
        ('RaisingItem()', 1, '', 'KeyError: 0'),
        ('[RaisingEq()]', 1, '', 'ValueError: no comparison'),
        ("['--mode', RaisingEq()]", 1, '', 'ValueError: no comparison'),
        ('[TruthRaising()]', 1, '', 'ValueError: no truth'),
        ("['--mode', RaisingStr()]", 1, 'unknown mode: ', 'ValueError: no text'),
        ("['--get-infohash']", 1, '', 'missing path'),
    ]

    CLASSES = '''\
        class RaisingLen(object):
            def __len__(self):
                raise ValueError('no length')
        class NegativeLen(object):
            def __len__(self):
                return -1
        class HugeLen(object):
            def __len__(self):
                return sys.maxsize
            def __getitem__(self, index):
                return '-v'
        class TextLen(object):
            def __len__(self):
                return 'two'
        class RaisingItem(object):
            def __len__(self):
                return 2
            def __getitem__(self, index):
                raise KeyError(index)
            def __delitem__(self, index):
                raise KeyError(index)
        class RaisingEq(object):
            def __eq__(self, other):
                raise ValueError('no comparison')
            __ne__ = __eq__
        class Untrue(object):
            def __nonzero__(self):
                raise ValueError('no truth')
        class TruthRaising(object):
            def __eq__(self, other):
                return Untrue()
        class RaisingStr(object):
            def __eq__(self, other):
                return False
            def __str__(self):
                raise ValueError('no text')
            def __repr__(self):
                raise ValueError('no text')
    '''

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **NODE).items():
            self.box.write(name, text)

    def test_any_params(self):
        for params, status, out, last_err in self.PARAMS:
            result = self.box.run(textwrap.dedent(self.CLASSES) + textwrap.dedent('''\
                import core
                core.run(%s)
                print 'returned'
            ''' % params), args=['--mode', 'node'])
            self.assertEqual((result.status, result.out, last_line(result.err)), (status, out, last_err),
                             (params, result))
            if last_err not in ('', 'missing path'):
                # The outer failure policy printed the traceback.
                self.assertTrue(result.err.startswith('Traceback (most recent call last):\n'), (params, result))


if __name__ == '__main__':
    harness.main()
