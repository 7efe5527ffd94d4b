// The io and sys libraries through the plugin host, as a program's `import` of a native plugin
// would load them: found in the velmor package's folders, their functions called with host
// values, io file objects with their methods and attributes, sys exit requests, and the display
// text of containers that hold themselves or nest deeply, built as engine values.
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "engine/hash_key.h"
#include "engine/plugin/plugin_registry.h"
#include "engine/pure_builders.h"
#include "runtime/plugin/native_plugin.h"
#include "tests/cpp/loader/plugin_classes.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

// What a call writes to descriptor `fd` (1 or 2).
std::string captured(int fd, const std::function<void()>& body) {
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  const fs::path file = fs::temp_directory_path() / ("velmor_capture_" + std::to_string(::getpid()));
  // The original descriptor has to be duplicated before dup2 replaces it; otherwise there would be
  // nothing to go back to.
  const int saved = ::dup(fd);
  const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, fd);
  ::close(sink);
  // Puts the descriptor back in a destructor, so that later output reaches its usual place even
  // when the body throws.
  struct Restore {
    int fd, saved;
    ~Restore() {
      ::dup2(saved, fd);
      ::close(saved);
    }
  };
  {
    // The inner block ends before the file is opened for reading, so the redirection is already
    // undone by then.
    Restore restore{fd, saved};
    body();
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(file);
  return text.str();
}

// Runs the body and returns the Python error as type name and message, or an empty text when
// nothing was raised. Only Python errors are caught; other exceptions pass through to the test.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    return std::string(e.type().attr("__name__").cast<std::string>()) + ": " + py::str(e.value()).cast<std::string>();
  }
  return "";
}

class IoSysPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_classes();
    ::unsetenv("VELMOR_STDLIB_PATH");  // found through the velmor package's folders
    // The process id gives the test process a folder of its own, and TearDown removes it with
    // everything the test wrote.
    dir_ = fs::temp_directory_path() / ("velmor_io_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Imports through the fixture's own registry. GoogleTest builds a new fixture for each test, so
  // no test sees plugins that another one registered.
  py::object load(const std::string& name) { return plugin::import_native_plugin(registry_, name); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  engine::PluginRegistry registry_;
  fs::path dir_;
};

TEST_F(IoSysPlugins, IoPrintsValuesWithTheirDisplayTexts) {
  py::object io = load("io");
  EXPECT_EQ(io.attr("PROTOCOL").cast<std::string>(), "nv");
  EXPECT_EQ(io.attr("VERSION").cast<std::string>(), "0.1.0");
  // The list gathers forms whose text is easy to get wrong: a string with a quote in it, a tuple
  // of one, bytes outside ASCII, an integer beyond 64 bits, and floats on both sides of the switch
  // to exponents.
  py::object items = py::eval("[1, \"a'\", None, (1,), (), {}, b'\\x00a\\xff', 0.1, 3.0, 1e16, 1e15, 1e-05, "
                              "2 ** 80, {'k': [True]}]");
  // Output is caught at the descriptor and not through sys.stdout, so text that native code writes
  // directly is seen too.
  std::string out = captured(1, [&] {
    io.attr("print")(1, "a", py::none());
    io.attr("print")(items);
    io.attr("writeln")("a", "b");
    io.attr("print")(1, 2, py::arg("sep") = "-", py::arg("end") = "!\n");
    io.attr("write")();
  });
  // A string is bare at the top level and quoted inside a container. The quote in `a'` is escaped,
  // where Python's repr would switch to double quotes. 1e15 is written out while 1e16 gets an
  // exponent, and write() without arguments adds nothing.
  EXPECT_EQ(out,
            "1 a None\n"
            "[1, 'a\\'', None, (1,), (), {}, b'\\x00a\\xff', 0.1, 3.0, 1e+16, 1000000000000000.0, 1e-05, "
            "1208925819614629174706176, {'k': [True]}]\n"
            "ab\n"
            "1-2!\n");
  EXPECT_EQ(captured(2, [&] { io.attr("eprint")("to", "stderr"); }), "to stderr\n");
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { io.attr("print")(py::arg("sep") = py::none()); }, "RuntimeError: TypeError: print() sep must be a string"},
      {[&] { io.attr("print")(py::arg("file") = 1); },
       "RuntimeError: TypeError: print() file= is not supported by the native io backend"},
      {[&] { io.attr("print")(py::arg("colour") = 1); },
       "RuntimeError: TypeError: print() got an unexpected keyword argument 'colour'"},
  };
  // A refusal reaches Python as a RuntimeError whose message starts with the name of the intended
  // type. Unlike Python's own print, this one refuses None as sep.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.call), c.text);
}

TEST_F(IoSysPlugins, IoOpenChecksItsArgumentsInOrder) {
  py::object open = load("io").attr("open");
  // The folder has to exist for the case that opens a directory as if it were a file.
  fs::create_directories(dir_ / "sub");
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // The file x is never created, so the complaints about mode, encoding and buffering also show
  // that the options are checked before the file is opened. A missing file opened for reading is a
  // FileNotFoundError, but a missing folder on the way to a new file is an IOError.
  const Case cases[] = {
      {[&] { open(path("x"), py::arg("mode") = "rb"); }, "open() mode must be 'r', 'w', or 'a'"},
      {[&] { open(path("x"), py::arg("encoding") = "latin-1"); },
       "TypeError: open() encoding='latin-1' is not supported by the native io backend (utf-8 only)"},
      {[&] { open(path("x"), py::arg("buffering") = py::none()); },
       "TypeError: open() buffering=None is not supported by the native io backend (default only)"},
      {[&] { open(path("x"), py::arg("file") = "y"); }, "TypeError: open() got multiple values for argument 'file'"},
      {[&] { open(1, 2, 3, 4, 5, 6, 7, 8, 9); },
       "TypeError: open() takes from 1 to 8 positional arguments but 9 were given"},
      {[&] { open(3); }, "open() requires a string path"},
      {[&] { open(path("x"), 1); }, "open() mode must be a string"},
      {[&] { open(path("missing")); },
       "FileNotFoundError: No such file or directory (os error 2): '" + path("missing") + "'"},
      {[&] { open(path("sub")); }, "IsADirectoryError: Is a directory: '" + path("sub") + "'"},
      {[&] { open(path("no/such/dir"), "w"); },
       "IOError: No such file or directory (os error 2): '" + path("no/such/dir") + "'"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.call), "RuntimeError: " + c.text);
  // Accepted option forms.
  std::ofstream(path("ok")) << "x";
  // The encoding name is accepted in either case and with an underscore or a hyphen, and a mode of
  // None means the default, reading.
  for (const char* encoding : {"UTF_8", "utf-8"}) {
    py::object file = open(path("ok"), py::arg("encoding") = encoding, py::arg("mode") = py::none());
    EXPECT_EQ(file.attr("read")().cast<std::string>(), "x");
  }
}

TEST_F(IoSysPlugins, IoFileObjectsReadWriteAndClose) {
  py::object open = load("io").attr("open");
  {
    py::object out = open(path("t.txt"), "w");
    // The result counts characters, not bytes: the text has five characters but takes six bytes in
    // UTF-8.
    EXPECT_EQ(out.attr("write")("h\xc3\xa9llo").cast<int>(), 5);
    // A value that is not a string is written as its display text, here (1, 'a') with its eight
    // characters.
    EXPECT_EQ(out.attr("write")(py::make_tuple(1, "a")).cast<int>(), 8);  // the display text
    EXPECT_EQ(out.attr("name").cast<std::string>(), path("t.txt"));
    EXPECT_EQ(out.attr("mode").cast<std::string>(), "w");
    EXPECT_EQ(error_text([&] { out.attr("write")(py::arg("data") = "x"); }),
              "RuntimeError: TypeError: write() got an unexpected keyword argument 'data'");
    EXPECT_EQ(error_text([&] { out.attr("read")(); }), "RuntimeError: read error: file not opened for reading");
  }  // released without close: the buffered text still reaches the file
  std::ifstream written(path("t.txt"));
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "h\xc3\xa9llo(1, 'a')");

  std::ofstream(path("lines.txt")) << "a\nb";
  py::object in = open(path("lines.txt"));
  EXPECT_EQ(in.attr("readline")().cast<std::string>(), "a\n");
  // The last line has no line feed and comes back without one; the empty string after it marks the
  // end of the file.
  EXPECT_EQ(in.attr("readline")().cast<std::string>(), "b");
  EXPECT_EQ(in.attr("readline")().cast<std::string>(), "");
  EXPECT_EQ(error_text([&] { in.attr("write")("x"); }), "RuntimeError: write error: file not opened for writing");
  EXPECT_FALSE(in.attr("closed").cast<bool>());
  in.attr("close")();
  in.attr("close")();  // closing twice is harmless
  EXPECT_TRUE(in.attr("closed").cast<bool>());
  // The name can still be read after closing, while reading from the file is an error.
  EXPECT_EQ(in.attr("name").cast<std::string>(), path("lines.txt"));
  EXPECT_EQ(error_text([&] { in.attr("read")(); }), "RuntimeError: read error: I/O operation on closed file");
  EXPECT_EQ(error_text([&] { py::getattr(in, "seek"); }), "AttributeError: 'NativePluginObject' object has no attribute 'seek'");

  // The byte 0xff cannot occur in UTF-8, so reading must fail rather than return replaced text.
  std::ofstream(path("bad.txt")) << "\xff";
  EXPECT_EQ(error_text([&] { open(path("bad.txt")).attr("read")(); }),
            "RuntimeError: read error: stream did not contain valid UTF-8");

  // A large write goes straight to the file, in order after what was buffered.
  py::object big = open(path("big.txt"), "w");
  big.attr("write")("<");
  big.attr("write")(std::string(20000, 'x'));
  big.attr("close")();
  // One buffered character and 20000 written directly; the final read shows that their order was
  // kept.
  EXPECT_EQ(fs::file_size(path("big.txt")), 20001u);
  py::object appended = open(path("big.txt"), "a");
  appended.attr("write")(">");
  appended.attr("close")();
  EXPECT_EQ(open(path("big.txt")).attr("read")().cast<std::string>(), "<" + std::string(20000, 'x') + ">");
}

// What io's native print shows for one engine value (the print call's own line, newline cut).
std::string printed(engine::PluginCallFn print, engine::PureValue value) {
  const uint64_t word = value.bits;
  std::string out = captured(1, [&] {
    engine::PluginResult result = print("print", &word, 1, nullptr, nullptr, 0);
    EXPECT_EQ(result.status, engine::PLUGIN_OK);
  });
  // Only one line feed is cut, the one print adds itself.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// `depth` lists, each holding the next; the innermost holds 1.
engine::PureRef nested_lists(size_t depth) {
  engine::PureRef value = engine::PureRef::adopt(engine::pure_value_from_int(1));
  // Each round moves the previous value into a new list, so no level is held twice; a depth of 0
  // gives the plain 1.
  for (size_t i = 0; i < depth; ++i) {
    std::vector<engine::PureRef> items;
    items.push_back(std::move(value));
    value = engine::PureRef::adopt(engine::make_list(std::move(items)));
  }
  return value;
}

// Builds the expected text for nested lists: two levels around 1 give [[1]].
std::string bracketed(size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST_F(IoSysPlugins, ContainersOnTheirOwnDisplayPathShowTheDepthMarker) {
  load("io");
  // The function is looked up after load, which is what registers it under this name.
  const engine::PluginCallFn print = registry_.plugin_function("__plugin::io::print");
  ASSERT_NE(print, nullptr);
  using engine::PureRef;
  // Makes a further owning reference to the same value, so that r stays usable after the new one
  // has been moved into a container.
  auto share = [](const PureRef& r) { return PureRef::share(r.get()); };

  // A list that holds itself: the outer brackets are printed once, then the marker stands where
  // the list would start again.
  PureRef once = PureRef::adopt(engine::make_list());
  engine::list_push(once.get(), share(once));
  PureRef twice = PureRef::adopt(engine::make_list());
  engine::list_push(twice.get(), share(twice));
  engine::list_push(twice.get(), share(twice));
  PureRef dict = PureRef::adopt(engine::make_dict());
  PureRef key = PureRef::adopt(engine::make_str("k"));
  engine::dict_set(dict.get(), *engine::to_hash_key(key.get()), share(dict));
  // A tuple whose list holds the tuple: the marker whatever the kind.
  PureRef inner = PureRef::adopt(engine::make_list());
  std::vector<PureRef> tuple_items;
  tuple_items.push_back(share(inner));
  // The tuple takes its items when it is made, so the cycle has to be closed afterwards through
  // the list, which can still grow.
  PureRef tuple = PureRef::adopt(engine::make_tuple(std::move(tuple_items)));
  engine::list_push(inner.get(), share(tuple));
  // One list shown twice side by side, not nested: in full both times.
  PureRef one = PureRef::adopt(engine::make_list());
  engine::list_push(one.get(), PureRef::adopt(engine::pure_value_from_int(1)));
  PureRef pair = PureRef::adopt(engine::make_list());
  engine::list_push(pair.get(), share(one));
  engine::list_push(pair.get(), share(one));
  // Twenty lists that each hold themselves twice, in one list.
  PureRef wide = PureRef::adopt(engine::make_list());
  // The marker cuts off both self-references of twice, so every copy has the same short text and
  // the output grows with the number of copies instead of doubling at each level.
  for (int i = 0; i < 20; ++i) engine::list_push(wide.get(), share(twice));

  struct Case {
    const PureRef& value;
    std::string text;
  };
  // The expected text is twenty copies of the same element, with the comma left out before the
  // first.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += i ? ", [[...], [...]]" : "[[...], [...]]";
  const Case cases[] = {
      {once, "[[...]]"},
      {twice, "[[...], [...]]"},
      {dict, "{'k': [...]}"},
      {tuple, "([[...]],)"},
      {pair, "[[1], [1]]"},
      {wide, "[" + twenty + "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(print, c.value.get()), c.text);
  // The path is given back: a later display of the same values starts from nothing.
  EXPECT_EQ(printed(print, pair.get()), "[[1], [1]]");

  // Without a cycle the depth limit still stops a deep nesting at 200 levels, and the display
  // goes no deeper on the C stack however deep the value is.
  EXPECT_EQ(printed(print, nested_lists(250).get()), bracketed(200, "[...]"));
  // With 199 levels the innermost value still fits and is shown. Past the limit the depth no
  // longer matters: 250 and 100000 levels give the same text of 200 brackets around the marker.
  EXPECT_EQ(printed(print, nested_lists(199).get()), bracketed(199, "1"));
  EXPECT_EQ(printed(print, nested_lists(100000).get()), bracketed(200, "[...]"));

  // The cycles are broken so that the values are released.
  once.get().as_list()->items.clear();
  twice.get().as_list()->items.clear();
  // Setting the same key again replaces the dict's reference to itself with nil, which opens the
  // cycle just as clearing does for the lists.
  engine::dict_set(dict.get(), *engine::to_hash_key(key.get()), PureRef::adopt(engine::kPureNil));
  inner.get().as_list()->items.clear();
  wide.get().as_list()->items.clear();
}

TEST_F(IoSysPlugins, SysAttributesAndExitRequests) {
  py::object sys = load("sys");
  EXPECT_EQ(sys.attr("PROTOCOL").cast<std::string>(), "nv");
  EXPECT_EQ(sys.attr("platform").cast<std::string>(), "linux");
  EXPECT_EQ(sys.attr("version").cast<std::string>(), "0.1.3");
  EXPECT_GE(sys.attr("cpu_count").cast<int>(), 1);
  py::list argv = sys.attr("argv");
  ASSERT_GE(argv.size(), 1u);
  // Only the program's name is looked for, since the path in front of it depends on how the tests
  // were started.
  EXPECT_NE(argv[0].cast<std::string>().find("velmor_test_loader"), std::string::npos);
  ::setenv("VELMOR_SYS_TEST", "seen", 1);  // after the snapshot: not seen
  // HOME may be missing in a bare environment, so it is compared only when it is set.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(sys.attr("environ")["HOME"].cast<std::string>(), home);
  }
  EXPECT_FALSE(sys.attr("environ").contains("VELMOR_SYS_TEST"));
  // On Linux /proc/self/exe links to the running program; canonical follows the link to the real
  // path.
  EXPECT_EQ(sys.attr("executable").cast<std::string>(), fs::canonical("/proc/self/exe").string());

  py::object exit = sys.attr("exit");
  // Returns the code carried by SystemExit and passes other Python errors on. If the call returns
  // normally the result is None, which cannot be cast to int, so an exit request that never came
  // fails the test as well.
  auto code_of = [&](const std::function<void()>& call) -> py::object {
    try {
      call();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_SystemExit)) return e.value().attr("code");
      throw;
    }
    return py::none();
  };
  // Each pair is an argument and the code it must give. A bool counts as an integer and None as
  // success; 2 ** 32 comes out as 0, whereas 2 ** 70 gives 255.
  const py::object values = py::eval("[(3, 3), (True, 1), (None, 0), (-1, -1), (2 ** 32, 0), (2 ** 70, 255)]");
  EXPECT_EQ(code_of([&] { exit(); }).cast<int>(), 0);
  for (py::handle pair : values) {
    py::tuple p = pair.cast<py::tuple>();
    EXPECT_EQ(code_of([&] { exit(p[0]); }).cast<int>(), p[1].cast<int>()) << py::repr(p[0]).cast<std::string>();
  }
  // Any other value is shown on standard error and requests code 1.
  for (const char* shown : {"bye", "2.5", "[1, 'a']"}) {
    // The word bye needs quotes to be evaluated as a string, but it is displayed without them, so
    // the expected output is the bare word.
    py::object value = py::eval(std::string(shown) == "bye" ? "'bye'" : shown);
    // Starts at a value no case expects, so the check below fails if the call inside the capture
    // never sets it.
    int code = -2;
    EXPECT_EQ(captured(2, [&] { code = code_of([&] { exit(value); }).cast<int>(); }), std::string(shown) + "\n");
    EXPECT_EQ(code, 1);
  }
  // The code may also be given by keyword, but not both ways at once, and no other keyword is
  // accepted.
  EXPECT_EQ(code_of([&] { exit(py::arg("code") = 4); }).cast<int>(), 4);
  EXPECT_EQ(error_text([&] { exit(1, py::arg("code") = 2); }),
            "RuntimeError: TypeError: exit() got multiple values for argument 'code'");
  EXPECT_EQ(error_text([&] { exit(py::arg("status") = 2); }),
            "RuntimeError: TypeError: exit() got an unexpected keyword argument 'status'");
}

}  // namespace
}  // namespace velmor::testing
