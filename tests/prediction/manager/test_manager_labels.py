import os
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.mark.parametrize(
    "csv_text, titles, y, label_map, lines, absent",
    [
        ("title,label\nt1,b\nt2,a\nt3,b\nt4,c\n", ["t1", "t2", "t3", "t4"], [1, 0, 1, 2],
         {"a": 0, "b": 1, "c": 2}, [], ["⚠️ Dropped"]),
        ("title,label\nx,10\ny,2\n", ["x", "y"], [0, 1], {"10": 0, "2": 1}, [], []),
        # quotes stripped at both ends only; a space ahead of a quote keeps it
        ('title,label\n"""quoted""",a\n"say ""hi"" now",a\n" ""lead",a\n', ['quoted', 'say "hi" now', ' "lead'],
         [0, 0, 0], {"a": 0}, [], []),
        ('title,label\nt1," x"\nt2,x\n', ["t1", "t2"], [0, 1], {" x": 0, "x": 1}, [], []),
        ("title,label\nt1,\nt2,\n,a\nt4,a\n", ["t4"], [0], {"a": 0}, ["⚠️ Dropped 3 rows with missing values"], []),
        ("title,label\n", [], [], {}, ["📊 Found 0 examples", "📊 Labels: set()", "✅ Loaded 0 labeled examples"],
         ["⚠️ Dropped"]),
        ("title,other\nt1,a\n", [], [], {},
         ["❌ Missing columns: ['label']", "   Available columns: ['title', 'other']"], ["✅ Loaded CSV"]),
        ("", [], [], {}, ["❌ Failed to read CSV: No columns to parse from file"], []),
    ],
    ids=["order", "string-sort", "quotes", "space-label", "dropped", "header-only", "missing-column", "empty"],
)
def test_labels_file(make_manager, capsys, csv_text, titles, y, label_map, lines, absent):
    m = make_manager(csv_text)
    out = capsys.readouterr().out.splitlines()
    assert m.titles == titles
    assert m.y_raw == y
    assert m.label_map == label_map
    assert m.error_counts.shape == m.pred_counts.shape == (len(label_map),)
    for line in lines:
        assert line in out
    for prefix in absent:
        assert not any(o.startswith(prefix) for o in out)


def test_absolute_missing_path_lists_one_candidate(workdir, pipeline, capsys):
    missing = str(workdir / "nowhere" / "labels.csv")
    m = cim.PipelinePredictionManager(pipeline, missing)
    out = capsys.readouterr().out.splitlines()
    i = out.index(f"❌ Could not find '{missing}' in any of these locations:")
    assert out[i + 1] == "   " + missing
    assert out[i + 2] == ""
    assert out[i + 3] == "💡 Tip: place your CSV in one of these folders or pass the full path:"
    assert m.label_map == {} and out[-1] == "✅ Loaded 0 labeled examples"


def test_relative_missing_name_lists_every_folder(workdir, home, pipeline, capsys):
    cim.PipelinePredictionManager(pipeline, "absent.csv")
    out = capsys.readouterr().out.splitlines()
    start = out.index("❌ Could not find 'absent.csv' in any of these locations:") + 1
    end = out.index("💡 Tip: place your CSV in one of these folders or pass the full path:") - 1
    listed = [line[3:] for line in out[start:end]]
    package_dir = os.path.dirname(os.path.abspath(cim.__file__))
    expected = [os.path.join(str(workdir), "absent.csv"), os.path.join(package_dir, "absent.csv"),
                os.path.join(str(home), "absent.csv")]
    expected += [os.path.join(str(home), f, "absent.csv") for f in ("Downloads", "Documents", "Desktop", "Data", "data")]
    expected += [os.path.join(p, "absent.csv") for p in sys.path if p]
    assert listed == expected
    assert out[end + 2] == f"   {workdir}\\absent.csv"
    assert out[end + 3] == f"   {home}\\Downloads\\absent.csv"


def test_folder_with_the_name_does_not_hide_the_file(workdir, home, pipeline, capsys):
    (workdir / "labels.csv").mkdir()
    (home / "labels.csv").write_text("title,label\nopen report,work\n")
    m = cim.PipelinePredictionManager(pipeline)
    assert f"✅ Found CSV at: {home / 'labels.csv'}" in capsys.readouterr().out.splitlines()
    assert m.titles == ["open report"] and m.label_map == {"work": 0}


def test_construction_state(make_manager, pipeline, capsys):
    m = make_manager("title,label\na,x\nb,y\nc,x\n")
    assert list(vars(m)) == ["pipeline", "config", "titles", "y_raw", "label_map", "error_counts", "pred_counts",
                             "decay"]
    assert m.pipeline is pipeline and m.config is None and m.decay == 0.85
    for counter in (m.error_counts, m.pred_counts):
        assert counter.dtype == np.float64 and counter.tolist() == [0.0, 0.0]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "📖 Loading labels for Prediction Manager from text file..."
    assert out[-1] == "✅ Loaded 3 labeled examples"


def test_non_text_file_name_fails_construction(workdir, pipeline, capsys):
    with pytest.raises(Warning, match=r"\[!\] Label map is None, consider adding label map!"):
        cim.PipelinePredictionManager(pipeline, 42)
    assert "[=] Error loading labels: " in capsys.readouterr().out


def test_pipeline_without_error_decay(workdir):
    (workdir / "labels.csv").write_text("title,label\na,x\n")

    class Bare:
        pass

    with pytest.raises(AttributeError, match="error_decay"):
        cim.PipelinePredictionManager(Bare())
