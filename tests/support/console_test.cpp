// print_one and print_items: the print statement's softspace rules, against a stream that records.
#include "tests/support/embedded.h"

namespace core_test {
namespace {

using core::support::get_stdout;
using core::support::print_items;
using core::support::print_one;

// Each test runs with sys.stdout replaced by a Recorder, which keeps every write as its own list
// entry and holds softspace as a plain attribute; TearDown puts the saved stream back.
class ConsoleTest : public EmbeddedTest {
protected:
    void SetUp() override {
        // The base SetUp has to run first: it creates the namespace and imports sys, and the
        // source below uses both.
        EmbeddedTest::SetUp();
        // A stream that keeps each write and its softspace flag as a plain attribute.
        exec(R"(
class Recorder(object):
    def __init__(self, fail_on=None):
        self.writes = []
        self.softspace = 0
        self.fail_on = fail_on
    def write(self, text):
        if text == self.fail_on:
            raise IOError('cannot write %r' % (text,))
        self.writes.append(text)
    def text(self):
        return ''.join(self.writes)
class Str(str):
    pass
class Unprintable(object):
    def __str__(self):
        raise ValueError('no text')
class Printable(object):
    def __str__(self):
        return 'printed form'
    def __repr__(self):
        return 'repr form'
stream = Recorder()
saved_stdout = sys.stdout
sys.stdout = stream
)");
        // Borrowed from the namespace, so it names the Recorder made here only while "stream" is
        // still bound to it; tests that rebind "stream" use get("stream") instead.
        stream_ = get("stream");
    }

    void TearDown() override {
        // This has to run before the base TearDown, which drops the namespace that holds
        // saved_stdout.
        exec("sys.stdout = saved_stdout\n");
        EmbeddedTest::TearDown();
    }

    // What the recorder got, as one text.
    std::string written() {
        // Unicode items make ''.join return unicode, so the text is turned into UTF-8 bytes:
        // u'caf\xe9' comes back as "caf\xc3\xa9". When eval fails, it has already reported the
        // failure.
        Ref text = eval("stream.text()");
        if (!text) return "<failed>";
        if (PyUnicode_Check(text.get())) text = Ref::steal(PyUnicode_AsUTF8String(text.get()));
        // The explicit length keeps embedded NUL bytes; PrintItemsWritesNulBytes relies on this.
        return std::string(PyString_AS_STRING(text.get()), static_cast<size_t>(PyString_GET_SIZE(text.get())));
    }

    long softspace() {
        Ref flag = eval("stream.softspace");
        // -1 marks an unreadable attribute, so it cannot be mistaken for either flag value.
        return flag ? PyInt_AsLong(flag.get()) : -1;
    }

    PyObject* stream_ = nullptr;
};

struct ItemsCase {
    const char* items;  // a tuple, as Python source
    int softspace_before;
    const char* expected;  // written text, UTF-8
};

// The blank before an item is written exactly when the flag is set: after every item except a
// non-empty byte string ending in white space other than the blank.
const ItemsCase items_cases[] = {
    {"('a', 'b')", 0, "a b\n"},
    {"('a', 'b', 'c')", 0, "a b c\n"},
    {"('a\\n', 'b')", 0, "a\nb\n"},
    {"('a\\t', 'b')", 0, "a\tb\n"},
    {"('a\\r', 'b')", 0, "a\rb\n"},
    {"('a\\x0b', 'b')", 0, "a\vb\n"},
    {"('a\\x0c', 'b')", 0, "a\fb\n"},
    {"('a ', 'b')", 0, "a  b\n"},
    {"('', 'b')", 0, " b\n"},
    {"('a\\n', '', 'c')", 0, "a\n c\n"},
    {"('\\n',)", 0, "\n\n"},
    {"(u'a\\n', 'b')", 0, "a\n b\n"},
    {"(u'a\\t', u'b')", 0, "a\t b\n"},
    {"(Str('a\\n'), 'b')", 0, "a\nb\n"},
    {"('a\\n ', 'b')", 0, "a\n  b\n"},
    {"('a\\xa0', 'b')", 0, "a\xa0 b\n"},
    {"('a\\x85', 'b')", 0, "a\x85 b\n"},
    {"(5, 'x')", 0, "5 x\n"},
    {"('x', None, 2.5)", 0, "x None 2.5\n"},
    {"(Printable(), 'quoted')", 0, "printed form quoted\n"},
    {"()", 0, "\n"},
    {"('a',)", 1, " a\n"},
    {"()", 1, "\n"},
};

// Trace of ('a\t', 'b') with the flag at 0: 'a' and the tab are written, the trailing tab clears
// the flag, so 'b' gets no blank, and the line end gives "a\tb\n". A unicode u'a\n' still sets the
// flag, which is why the next item gets a blank.
TEST_F(ConsoleTest, PrintItemsFollowsTheSoftspaceRules) {
    for (const ItemsCase& c : items_cases) {
        // A fresh Recorder for every case, so writes from earlier cases do not pile up in the
        // expected text.
        exec("stream = Recorder()\nsys.stdout = stream\n");
        bind("softspace_before", Ref::steal(PyInt_FromLong(c.softspace_before)).get());
        exec("stream.softspace = softspace_before\n");
        Ref items = eval(c.items);
        ASSERT_TRUE(items) << c.items;
        EXPECT_EQ(print_items(items.get()), Status::ok) << c.items;
        EXPECT_EQ(take_pending(), "") << c.items;
        EXPECT_EQ(written(), c.expected) << c.items;
        EXPECT_EQ(softspace(), 0) << c.items;
    }
}

TEST_F(ConsoleTest, PrintItemsWritesNulBytes) {
    Ref items = eval("('a\\x00', 'b')");
    ASSERT_EQ(print_items(items.get()), Status::ok);
    // The std::string length constructor lets the expected text contain the NUL.
    EXPECT_EQ(written(), std::string("a\0 b\n", 5));
}

TEST_F(ConsoleTest, PrintItemsWritesEachPieceSeparately) {
    Ref items = eval("('a', 'b\\n', 'c')");
    ASSERT_EQ(print_items(items.get()), Status::ok);
    // The blank and the line end are separate writes, not joined onto the items.
    EXPECT_TRUE(check("stream.writes == ['a', ' ', 'b\\n', 'c', '\\n']"));
}

// A real file keeps softspace in its own field rather than as a Python attribute; the newline in
// 'a\n' still suppresses the blank before 'b'.
TEST_F(ConsoleTest, PrintItemsToARealFile) {
    exec("import os\nstream = os.tmpfile()\nsys.stdout = stream\n");
    Ref items = eval("('a\\n', 'b', 'c')");
    ASSERT_EQ(print_items(items.get()), Status::ok);
    EXPECT_TRUE(check("stream.softspace == 0"));
    exec("stream.seek(0)\ncontent = stream.read()\n");
    EXPECT_TRUE(check("content == 'a\\nb c\\n'"));
}

TEST_F(ConsoleTest, PrintItemsLeavesTheFlagClearForTheNextPrint) {
    Ref items = eval("('a', 'b')");
    ASSERT_EQ(print_items(items.get()), Status::ok);
    Ref item = eval("'c'");
    // A null stream means sys.stdout. No leading blank appears because print_items cleared the
    // flag when it wrote its line end.
    ASSERT_EQ(print_one(nullptr, item.get()), Status::ok);
    EXPECT_EQ(written(), "a b\nc\n");
}

// 'a' and its blank are already written when str() of the Unprintable raises. The flag, set after
// 'a', stays 1; 'never' and the line end are never reached.
TEST_F(ConsoleTest, PrintItemsFailingItemKeepsEarlierItemsAndTheFlag) {
    Ref items = eval("('a', Unprintable(), 'never')");
    EXPECT_EQ(print_items(items.get()), Status::failed);
    EXPECT_EQ(take_pending(), "ValueError: no text");
    EXPECT_EQ(written(), "a ");
    EXPECT_EQ(softspace(), 1);
}

TEST_F(ConsoleTest, PrintItemsFailingWrites) {
    // (the write that fails, what was written before it)
    const std::pair<const char*, const char*> cases[] = {
        {"'a'", ""}, {"' '", "a"}, {"'b'", "a "}, {"'\\n'", "a b"}};
    // The failure moves through the four writes in order ('a', blank, 'b', line end). rfind(...,
    // 0) == 0 is a prefix test, because the message ends with the repr of the text.
    for (const auto& [fail_on, before] : cases) {
        exec((std::string("stream = Recorder(") + fail_on + ")\nsys.stdout = stream\n").c_str());
        Ref items = eval("('a', 'b')");
        EXPECT_EQ(print_items(items.get()), Status::failed) << fail_on;
        EXPECT_EQ(take_pending().rfind("IOError: cannot write", 0), 0u) << fail_on;
        EXPECT_EQ(written(), before) << fail_on;
    }
}

struct OneCase {
    const char* item;
    int softspace_before;
    const char* expected;
};

// print_one writes the item's str form; the flag only decides the leading blank and is cleared.
const OneCase one_cases[] = {
    {"5", 0, "5\n"},
    {"'text'", 0, "text\n"},
    {"'two words'", 0, "two words\n"},
    {"'x'", 1, " x\n"},
    {"'x\\n'", 0, "x\n\n"},
    {"'x\\t'", 1, " x\t\n"},
    {"''", 0, "\n"},
    {"''", 1, " \n"},
    {"None", 0, "None\n"},
    {"Printable()", 0, "printed form\n"},
    {"Str('sub')", 0, "sub\n"},
    {"u'caf\\xe9'", 0, "caf\xc3\xa9\n"},
    {"['list', 1]", 0, "['list', 1]\n"},
};

// get("stream") rather than stream_, because "stream" is rebound on every case; sys.stdout stays
// on the SetUp recorder.
TEST_F(ConsoleTest, PrintOneToAGivenStream) {
    for (const OneCase& c : one_cases) {
        exec("stream = Recorder()\n");
        bind("softspace_before", Ref::steal(PyInt_FromLong(c.softspace_before)).get());
        exec("stream.softspace = softspace_before\n");
        Ref item = eval(c.item);
        ASSERT_TRUE(item) << c.item;
        EXPECT_EQ(print_one(get("stream"), item.get()), Status::ok) << c.item;
        EXPECT_EQ(written(), c.expected) << c.item;
        EXPECT_EQ(softspace(), 0) << c.item;
    }
}

TEST_F(ConsoleTest, PrintOneWithoutStreamUsesTheCurrentStdout) {
    // print_one(nullptr, ...) must look up sys.stdout when it is called: the earlier recorder,
    // kept as "first", must receive nothing.
    exec("first = stream\nstream = Recorder()\nsys.stdout = stream\n");
    Ref item = eval("'to the new one'");
    ASSERT_EQ(print_one(nullptr, item.get()), Status::ok);
    EXPECT_EQ(written(), "to the new one\n");
    EXPECT_TRUE(check("first.writes == []"));
}

TEST_F(ConsoleTest, PrintOneAfterAPrintStatementWithTrailingComma) {
    // The interpreter's own print statement with a trailing comma leaves the flag at 1, and
    // print_one honours it with a leading blank.
    exec("print >>stream, 'a',\n");
    EXPECT_EQ(softspace(), 1);
    Ref item = eval("'b'");
    ASSERT_EQ(print_one(stream_, item.get()), Status::ok);
    EXPECT_EQ(written(), "a b\n");
    EXPECT_EQ(softspace(), 0);
}

TEST_F(ConsoleTest, PrintOneFailures) {
    // An item without a str form: nothing after the blank, no line end.
    exec("stream.softspace = 1\n");
    Ref unprintable = eval("Unprintable()");
    EXPECT_EQ(print_one(stream_, unprintable.get()), Status::failed);
    EXPECT_EQ(take_pending(), "ValueError: no text");
    EXPECT_EQ(written(), " ");

    exec("stream = Recorder(fail_on='\\n')\n");
    Ref item = eval("'x'");
    EXPECT_EQ(print_one(get("stream"), item.get()), Status::failed);
    EXPECT_EQ(take_pending(), "IOError: cannot write '\\n'");
    EXPECT_EQ(written(), "x");
}

TEST_F(ConsoleTest, LostStdout) {
    // With sys.stdout deleted, get_stdout returns null and leaves a RuntimeError pending. Both
    // print functions fail the same way when given no stream. TearDown puts the saved stream back.
    exec("del sys.stdout\n");
    Ref item = eval("'x'");
    Ref items = eval("('x', 'y')");

    EXPECT_EQ(get_stdout(), nullptr);
    EXPECT_EQ(take_pending(), "RuntimeError: lost sys.stdout");
    EXPECT_EQ(print_one(nullptr, item.get()), Status::failed);
    EXPECT_EQ(take_pending(), "RuntimeError: lost sys.stdout");
    EXPECT_EQ(print_items(items.get()), Status::failed);
    EXPECT_EQ(take_pending(), "RuntimeError: lost sys.stdout");
    EXPECT_EQ(written(), "");

    // A stream given explicitly does not need sys.stdout.
    EXPECT_EQ(print_one(stream_, item.get()), Status::ok);
    EXPECT_EQ(written(), "x\n");
}

TEST_F(ConsoleTest, GetStdoutIsBorrowedAndCurrent) {
    // Borrowed: the call must not change the reference count. Current: a later rebinding of
    // sys.stdout shows up at once.
    const Py_ssize_t before = Py_REFCNT(stream_);
    EXPECT_EQ(get_stdout(), stream_);
    EXPECT_EQ(Py_REFCNT(stream_), before);
    exec("sys.stdout = other = Recorder()\n");
    EXPECT_EQ(get_stdout(), get("other"));
}

}  // namespace
}  // namespace core_test
