"""Seeded synthetic window titles: `make_titles(n, seed)` -> list of (title, label).

Ten kinds of window, each built from word lists and caption templates the way real
captions look. Words are shared across kinds (a "report" can be a document, a mail subject
or a search), application suffixes are sometimes missing, and titles get typos, mixed case
and other separators, so no text classifier can be perfect on them.
"""
import numpy as np

SHARED = ["report", "budget", "notes", "project", "meeting", "draft", "invoice", "plan", "review", "release",
          "todo", "backup", "photos", "music", "final", "q3", "team", "api", "design", "data"]
NAMES = ["ana", "ben", "chen", "dara", "eli", "fatima", "gus", "hana", "ivan", "jo"]
DOMAINS = ["example.org", "mail.test", "corp.local", "uni.edu"]
CODE_FILES = ["main", "utils", "parser", "server", "app", "index", "config", "models", "views", "test_api"]
CODE_EXT = [".py", ".cpp", ".js", ".ts", ".go", ".rs", ".java", ".h"]
SITES = ["wiki", "news", "video", "forum", "docs", "shop", "maps", "weather"]
QUERIES = ["parse json", "python list sort", "weather today", "cheap flights", "how to cook rice", "rust borrow",
           "budget template", "meeting notes template", "release notes", "api design"]
GAMES = ["Dungeon Quest", "Star Racer", "Block World", "Chess Master", "Farm Life", "Space Fleet"]
SONGS = ["Blue Night", "Summer Rain", "Lost Road", "Neon City", "Old Friends", "Silent Sea"]
FOLDERS = ["Documents", "Downloads", "Pictures", "Music", "Desktop", "src", "backup", "projects", "photos"]
HOSTS = ["box", "dev", "server1", "pi", "laptop", "build"]

LABELS = ["code editor", "web page", "mail", "chat", "document", "spreadsheet", "media", "terminal",
          "file manager", "game"]


def _pick(rng, items):
    return items[int(rng.integers(len(items)))]


def _word(rng):
    return _pick(rng, SHARED)


def _title(rng, label):
    w, name = _word(rng), _pick(rng, NAMES)
    if label == "code editor":
        f = _pick(rng, CODE_FILES) + _pick(rng, CODE_EXT)
        return _pick(rng, [f"{f} - {w} - Code", f"{f} ({w}) - Editor", f"● {f} - {w}-app", f"{w}/{f} - IDE",
                           f"{f} - Visual Editor"])
    if label == "web page":
        return _pick(rng, [f"{_pick(rng, QUERIES)} - Search - Browser", f"{w} | {_pick(rng, SITES)} - Browser",
                           f"{_pick(rng, SITES).title()}: {w} {_word(rng)}", f"{w} - {_pick(rng, SITES)} - Web",
                           f"{_pick(rng, QUERIES)} at DuckSearch"])
    if label == "mail":
        d = _pick(rng, DOMAINS)
        return _pick(rng, [f"Inbox ({int(rng.integers(1, 99))}) - {name}@{d} - Mail", f"Re: {w} {_word(rng)} - Mail",
                           f"Fwd: {w} - {name}@{d}", f"Drafts - {name}@{d}", f"{w} - Message"])
    if label == "chat":
        return _pick(rng, [f"{name} - Chat", f"#{w} | Team Chat", f"{name}, {_pick(rng, NAMES)} - Messenger",
                           f"({int(rng.integers(1, 9))}) {w} channel - Talk", f"#{w}-{_word(rng)}"])
    if label == "document":
        return _pick(rng, [f"{w}_{_word(rng)}.docx - Writer", f"{w} {_word(rng)}.odt", f"{w}.pdf - Reader",
                           f"{w} {_word(rng)} - Document", f"{w}_v{int(rng.integers(1, 5))}.docx"])
    if label == "spreadsheet":
        return _pick(rng, [f"{w}_{_word(rng)}.xlsx - Calc", f"{w}.csv - Sheets", f"{w} {_word(rng)}.ods",
                           f"{w} totals - Spreadsheet", f"{w}_{int(rng.integers(2019, 2027))}.xlsx"])
    if label == "media":
        return _pick(rng, [f"{_pick(rng, SONGS)} - {name} - Player", f"{w}.mp4 - Media Player",
                           f"{_pick(rng, SONGS)} ♪", f"{w} {_word(rng)}.mkv", f"{w} playlist - Music"])
    if label == "terminal":
        return _pick(rng, [f"{name}@{_pick(rng, HOSTS)}: ~/{_pick(rng, FOLDERS)}", f"bash - {w}",
                           f"{name}@{_pick(rng, HOSTS)}: ~/src/{w}", f"Terminal - make {w}",
                           f"ssh {_pick(rng, HOSTS)} - {w}"])
    if label == "file manager":
        return _pick(rng, [f"{_pick(rng, FOLDERS)} - Files", f"{_pick(rng, FOLDERS)}/{w}", f"{w} - File Explorer",
                           f"/home/{name}/{_pick(rng, FOLDERS)}", f"{w} {_word(rng)} folder"])
    return _pick(rng, [f"{_pick(rng, GAMES)}", f"{_pick(rng, GAMES)} - Level {int(rng.integers(1, 40))}",
                       f"{_pick(rng, GAMES)} ({w} edition)", f"{w} - Game", f"{_pick(rng, GAMES)} launcher"])


def _noise(rng, title):
    r = rng.random()
    if r < 0.15:  # a typo: two neighbouring letters swapped
        if len(title) > 3:
            i = int(rng.integers(len(title) - 1))
            title = title[:i] + title[i + 1] + title[i] + title[i + 2:]
    elif r < 0.25:
        title = title.upper() if rng.random() < 0.5 else title.lower()
    elif r < 0.35:
        title = title.replace(" - ", _pick(rng, [" — ", " | ", " :: ", " · "]))
    if rng.random() < 0.2 and " - " in title:  # the application suffix is missing
        title = title.rsplit(" - ", 1)[0]
    return title


def make_titles(n, seed=0):
    """n (title, label) pairs drawn by one seeded generator."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        label = LABELS[int(rng.integers(len(LABELS)))]
        out.append((_noise(rng, _title(rng, label)), label))
    return out


if __name__ == "__main__":
    for title, label in make_titles(20, 0):
        print(f"{label:>13} | {title}")
