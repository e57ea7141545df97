// The labels file: found along a fixed list of folders, read with pandas, turned into
// titles, class indices and a label map numbered over the sorted distinct labels.
#include "prediction/manager/manager.hpp"

namespace cim::manager {
namespace {

// Has the same three parts as a successful load, so callers can unpack the result without testing
// for failure first.
py::tuple empty_dataset() { return py::make_tuple(py::list(), py::list(), py::dict()); }

// The order is the priority, since the loader takes the first candidate that is a file: working
// directory, the package's folder, home, five folders under home, then the sys.path entries. An
// absolute name is its own single candidate and is searched for nowhere else.
py::list candidate_paths(py::handle filename) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object join = path.attr("join");
    py::list out;
    if (truthy(path.attr("isabs")(filename))) {
        out.append(filename);
        return out;
    }
    out.append(join(os.attr("getcwd")(), filename));
    // A package can lack `__file__` or hold None there, as namespace packages do; its folder is
    // then left out.
    py::object module_file = py::getattr(package(), "__file__", py::none());
    if (!module_file.is_none()) out.append(join(path.attr("dirname")(path.attr("abspath")(module_file)), filename));
    py::object home = path.attr("expanduser")("~");
    out.append(join(home, filename));
    for (const char *folder : {"Downloads", "Documents", "Desktop", "Data", "data"})
        out.append(join(home, folder, filename));
    for (py::handle entry : py::module_::import("sys").attr("path"))
        if (truthy(entry)) out.append(join(entry, filename));
    return out;
}

// Returns (titles, y, label_map), where y[i] is the class index of titles[i]. A file that is not
// found, cannot be read or lacks a wanted column is explained on the console and gives the empty
// dataset.
py::tuple load_labels_from_csv(py::object self, py::object filename, py::object target_title, py::object label) {
    (void)self;
    py::module_ os = py::module_::import("os");
    py::list candidates = candidate_paths(filename);
    // Only a regular file counts: a folder of the same name must not hide a real file
    // further down the list.
    py::object found = py::none();
    for (py::handle c : candidates) {
        if (truthy(os.attr("path").attr("isfile")(c))) {
            found = py::reinterpret_borrow<py::object>(c);
            break;
        }
    }
    if (found.is_none()) {
        const std::string name = pystr(filename);
        print_line("❌ Could not find '" + name + "' in any of these locations:");
        for (py::handle c : candidates) print_line("   " + pystr(c));
        print_line("\n💡 Tip: place your CSV in one of these folders or pass the full path:");
        print_line("   " + pystr(os.attr("getcwd")()) + "\\" + name);
        print_line("   " + pystr(os.attr("path").attr("expanduser")("~")) + "\\Downloads\\" + name);
        return empty_dataset();
    }
    print_line("✅ Found CSV at: " + pystr(found));

    py::object df;
    py::object err;
    if (!guarded([&] { df = py::module_::import("pandas").attr("read_csv")(found); }, err)) {
        print_line("❌ Failed to read CSV: " + pystr(err));
        return empty_dataset();
    }
    py::list columns(df.attr("columns"));
    py::list missing;
    // Both columns are tested before either is used, so one message names everything missing and
    // the dropna below cannot fail on an unknown column.
    for (py::handle want : {py::handle(target_title), py::handle(label)})
        if (!columns.contains(want)) missing.append(want);
    if (py::len(missing) > 0) {
        print_line("❌ Missing columns: " + pyrepr(missing));
        print_line("   Available columns: " + pyrepr(columns));
        return empty_dataset();
    }
    print_line("✅ Loaded CSV with columns: " + pyrepr(columns));

    const py::ssize_t before = py::len(df);
    py::list subset;
    subset.append(target_title);
    subset.append(label);
    // Must come before the conversion to text, where a missing cell would turn into the ordinary
    // string "nan" and become a class of its own. Gaps in other columns do not cost a row.
    df = df.attr("dropna")("subset"_a = subset);
    const py::ssize_t dropped = before - py::len(df);
    if (dropped > 0) print_line("⚠️ Dropped " + std::to_string(dropped) + " rows with missing values");

    py::object builtins_str = cim::builtin("str");
    py::list titles;
    // Only double quotes at the two ends are removed, those inside a title stay. Labels get no
    // such stripping, so a quoted and an unquoted label are two classes.
    for (py::handle cell : df[target_title]) titles.append(builtins_str(cell).attr("strip")("\""));
    py::list labels;
    for (py::handle cell : df[label]) labels.append(builtins_str(cell));

    print_line("📊 Found " + std::to_string(py::len(titles)) + " examples");
    py::set distinct(labels);
    print_line("📊 Labels: " + pyrepr(distinct));

    // Sorting makes the numbering independent of row order and of the set's order. Labels up,
    // down, up give {"down": 0, "up": 1} and y = [1, 0, 1]. They are sorted as text, so "10" comes
    // before "2".
    py::list ordered = cim::builtin("sorted")(distinct);
    py::dict label_map;
    for (std::size_t i = 0; i < py::len(ordered); ++i) label_map[ordered[i]] = py::int_(i);
    py::list y;
    for (py::handle lab : labels) y.append(label_map[lab]);
    return py::make_tuple(titles, y, label_map);
}

}  // namespace

void def_labels(ManagerClass &cls) {
    cls.def("load_labels_from_csv", &load_labels_from_csv, py::arg("filename"), py::arg("target_title"),
            py::arg("label"), cim::doc("load_labels_from_csv(self, filename, target_title, label)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
