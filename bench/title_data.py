"""Seeded synthetic window titles: `make_titles(n, seed)` -> list of (title, label).

Fourteen kinds of window, built from word lists and caption templates the way real
captions look, in several locales (English, German, French, Spanish, Portuguese). Words
are shared across kinds (a "report" can be a document, a mail subject or a search),
application names are often made up on the spot (so most held-out titles carry a name no
training title had) or missing, and titles get typos (swapped, dropped and doubled
letters), mixed case and other separators, so no text classifier can be perfect on them.
"""
import numpy as np

SHARED = ["report", "budget", "notes", "project", "meeting", "draft", "invoice", "plan", "review", "release",
          "todo", "backup", "photos", "music", "final", "q3", "team", "api", "design", "data",
          "bericht", "rapport", "informe", "relatório", "projekt", "projet", "proyecto", "reunión", "réunion",
          "besprechung", "factura", "rechnung", "facture", "notas", "notizen", "entwurf", "brouillon", "borrador"]
NAMES = ["ana", "ben", "chen", "dara", "eli", "fatima", "gus", "hana", "ivan", "jo", "lukas", "marie", "sofia",
         "joão", "zoé", "jürgen", "inés", "kenji", "olu", "priya"]
DOMAINS = ["example.org", "mail.test", "corp.local", "uni.edu", "beispiel.de", "exemple.fr", "ejemplo.es"]
CODE_FILES = ["main", "utils", "parser", "server", "app", "index", "config", "models", "views", "test_api",
              "handler", "routes", "schema", "client", "build"]
CODE_EXT = [".py", ".cpp", ".js", ".ts", ".go", ".rs", ".java", ".h", ".kt", ".rb"]
SITES = ["wiki", "news", "video", "forum", "docs", "shop", "maps", "weather", "nachrichten", "actualités",
         "noticias", "tienda", "wetter", "météo"]
QUERIES = ["parse json", "python list sort", "weather today", "cheap flights", "how to cook rice", "rust borrow",
           "budget template", "meeting notes template", "release notes", "api design", "wetter morgen",
           "recette crêpes", "vuelos baratos", "como fazer pão", "bahn fahrplan", "horaires train"]
GAMES = ["Dungeon Quest", "Star Racer", "Block World", "Chess Master", "Farm Life", "Space Fleet", "Kart Legends",
         "Mystic Isles", "Tower Siege"]
SONGS = ["Blue Night", "Summer Rain", "Lost Road", "Neon City", "Old Friends", "Silent Sea", "La Nuit",
         "Sommerregen", "Corazón"]
FOLDERS = ["Documents", "Downloads", "Pictures", "Music", "Desktop", "src", "backup", "projects", "photos",
           "Dokumente", "Bilder", "Téléchargements", "Descargas", "Imágenes", "Área de Trabalho"]
HOSTS = ["box", "dev", "server1", "pi", "laptop", "build", "prod-02", "nas"]
MONTHS = ["January", "March", "June", "October", "Januar", "März", "janvier", "juin", "enero", "junio", "outubro"]
SLIDES = ["Slide", "Folie", "Diapositive", "Diapositiva"]
SETTINGS = ["Settings", "Einstellungen", "Paramètres", "Configuración", "Configurações", "Preferences"]
SETTING_PANES = ["Display", "Network", "Bluetooth", "Sound", "Privacy", "Updates", "Anzeige", "Netzwerk", "Réseau",
                 "Sonido", "Privacidade", "Energie"]

# Application names of each kind come from a few known ones and, more often, from names
# made up from syllables, so held-out titles mostly name applications training never saw.
APPS = {
    "code editor": ["Code", "IDE", "Editor", "Studio"],
    "web page": ["Browser", "Navigator", "Web"],
    "mail": ["Mail", "Post", "Courrier", "Correo"],
    "chat": ["Chat", "Messenger", "Talk"],
    "document": ["Writer", "Reader", "Docs", "Textverarbeitung"],
    "spreadsheet": ["Calc", "Sheets", "Tabellen", "Hoja de cálculo"],
    "media": ["Player", "Media Player", "Music", "Lecteur"],
    "terminal": ["Terminal", "Console", "Konsole", "Shell"],
    "file manager": ["Files", "File Explorer", "Dateien", "Fichiers", "Archivos"],
    "game": ["Game", "Launcher", "Spiel", "Jeu"],
    "presentation": ["Impress", "Slides", "Präsentation", "Présentation"],
    "calendar": ["Calendar", "Kalender", "Calendrier", "Calendario"],
    "settings": ["Control Panel", "System", "Systemsteuerung"],
    "video call": ["Meet", "Call", "Video Call", "Videoanruf", "Visio"],
}
SYLLABLES = ["ka", "lo", "mi", "zen", "tor", "vex", "qua", "ri", "nu", "bel", "dro", "fin", "gal", "ox", "pim",
             "sol", "tek", "uma", "wy", "zar"]

LABELS = ["code editor", "web page", "mail", "chat", "document", "spreadsheet", "media", "terminal",
          "file manager", "game", "presentation", "calendar", "settings", "video call"]


def _pick(rng, items):
    return items[int(rng.integers(len(items)))]


def _word(rng):
    return _pick(rng, SHARED)


def _app(rng, label):
    """A known application name of this kind, or a made-up brand with its kind's word."""
    if rng.random() < 0.4:
        return _pick(rng, APPS[label])
    brand = "".join(_pick(rng, SYLLABLES) for _ in range(int(rng.integers(2, 4)))).title()
    return brand if rng.random() < 0.5 else f"{brand} {_pick(rng, APPS[label])}"


def _title(rng, label):
    w, name, app = _word(rng), _pick(rng, NAMES), _app(rng, label)
    if label == "code editor":
        f = _pick(rng, CODE_FILES) + _pick(rng, CODE_EXT)
        return _pick(rng, [f"{f} - {w} - {app}", f"{f} ({w}) - {app}", f"● {f} - {w}-app", f"{w}/{f} - {app}",
                           f"{f} - {app}", f"{f}:{int(rng.integers(1, 400))} - {w}"])
    if label == "web page":
        return _pick(rng, [f"{_pick(rng, QUERIES)} - Search - {app}", f"{w} | {_pick(rng, SITES)} - {app}",
                           f"{_pick(rng, SITES).title()}: {w} {_word(rng)}", f"{w} - {_pick(rng, SITES)} - {app}",
                           f"{_pick(rng, QUERIES)} at DuckSearch", f"{_pick(rng, QUERIES)} - Suche"])
    if label == "mail":
        d = _pick(rng, DOMAINS)
        inbox = _pick(rng, ["Inbox", "Posteingang", "Boîte de réception", "Bandeja de entrada", "Caixa de entrada"])
        return _pick(rng, [f"{inbox} ({int(rng.integers(1, 99))}) - {name}@{d} - {app}", f"Re: {w} {_word(rng)} - {app}",
                           f"Fwd: {w} - {name}@{d}", f"{_pick(rng, ['Drafts', 'Entwürfe', 'Brouillons'])} - {name}@{d}",
                           f"AW: {w} - {app}", f"{w} - {_pick(rng, ['Message', 'Nachricht', 'Mensaje'])}"])
    if label == "chat":
        return _pick(rng, [f"{name} - {app}", f"#{w} | Team {app}", f"{name}, {_pick(rng, NAMES)} - {app}",
                           f"({int(rng.integers(1, 9))}) {w} channel - {app}", f"#{w}-{_word(rng)}",
                           f"{name} ({_pick(rng, ['online', 'typing…', 'en ligne', 'schreibt…'])})"])
    if label == "document":
        return _pick(rng, [f"{w}_{_word(rng)}.docx - {app}", f"{w} {_word(rng)}.odt", f"{w}.pdf - {app}",
                           f"{w} {_word(rng)} - {_pick(rng, ['Document', 'Dokument', 'Documento'])}",
                           f"{w}_v{int(rng.integers(1, 5))}.docx", f"{w}.rtf - {app}"])
    if label == "spreadsheet":
        return _pick(rng, [f"{w}_{_word(rng)}.xlsx - {app}", f"{w}.csv - {app}", f"{w} {_word(rng)}.ods",
                           f"{w} totals - {_pick(rng, ['Spreadsheet', 'Tabelle', 'Classeur', 'Planilha'])}",
                           f"{w}_{int(rng.integers(2019, 2027))}.xlsx", f"Sheet1 - {w}.xlsx"])
    if label == "media":
        return _pick(rng, [f"{_pick(rng, SONGS)} - {name} - {app}", f"{w}.mp4 - {app}",
                           f"{_pick(rng, SONGS)} ♪", f"{w} {_word(rng)}.mkv", f"{w} playlist - {app}",
                           f"▶ {_pick(rng, SONGS)} ({int(rng.integers(1, 5))}:{int(rng.integers(10, 59))})"])
    if label == "terminal":
        return _pick(rng, [f"{name}@{_pick(rng, HOSTS)}: ~/{_pick(rng, FOLDERS)}", f"bash - {w}",
                           f"{name}@{_pick(rng, HOSTS)}: ~/src/{w}", f"{app} - make {w}",
                           f"ssh {_pick(rng, HOSTS)} - {w}", f"zsh: git log {w}", f"{app} — python3 {w}.py"])
    if label == "file manager":
        return _pick(rng, [f"{_pick(rng, FOLDERS)} - {app}", f"{_pick(rng, FOLDERS)}/{w}", f"{w} - {app}",
                           f"/home/{name}/{_pick(rng, FOLDERS)}", f"{w} {_word(rng)} folder",
                           f"C:\\Users\\{name}\\{_pick(rng, FOLDERS)}"])
    if label == "game":
        return _pick(rng, [f"{_pick(rng, GAMES)}", f"{_pick(rng, GAMES)} - Level {int(rng.integers(1, 40))}",
                           f"{_pick(rng, GAMES)} ({w} edition)", f"{w} - {app}", f"{_pick(rng, GAMES)} {app}",
                           f"{_pick(rng, GAMES)} - {_pick(rng, ['Niveau', 'Nivel', 'Stufe'])} {int(rng.integers(1, 40))}"])
    if label == "presentation":
        return _pick(rng, [f"{w}_{_word(rng)}.pptx - {app}", f"{w} deck - {app}", f"{w}.odp",
                           f"{_pick(rng, SLIDES)} {int(rng.integers(1, 60))} - {w}", f"{w} {_word(rng)}.key",
                           f"{w} pitch - {_pick(rng, SLIDES)}"])
    if label == "calendar":
        return _pick(rng, [f"{_pick(rng, MONTHS)} {int(rng.integers(2019, 2027))} - {app}", f"{w} {_word(rng)} - {app}",
                           f"{_pick(rng, ['Week', 'Woche', 'Semaine', 'Semana'])} {int(rng.integers(1, 53))} - {app}",
                           f"{w} at {int(rng.integers(8, 18))}:00 - {name}", f"{app} - {name}@{_pick(rng, DOMAINS)}",
                           f"{_pick(rng, MONTHS)} {int(rng.integers(1, 29))} - {w}"])
    if label == "settings":
        return _pick(rng, [f"{_pick(rng, SETTING_PANES)} - {_pick(rng, SETTINGS)}", f"{_pick(rng, SETTINGS)}",
                           f"{app} - {_pick(rng, SETTING_PANES)}", f"{_pick(rng, SETTINGS)} › {_pick(rng, SETTING_PANES)}",
                           f"{w} {_pick(rng, SETTINGS).lower()}", f"{_pick(rng, SETTING_PANES)} {app}"])
    return _pick(rng, [f"{w} {_word(rng)} - {app}", f"{name} - {app}", f"{app} - {w} ({int(rng.integers(2, 12))})",
                       f"{_pick(rng, ['Meeting', 'Besprechung', 'Réunion', 'Reunión'])} {name} - {app}",
                       f"{w} standup | {app}", f"{app}: {name}, {_pick(rng, NAMES)}"])


def _typo(rng, title):
    if len(title) <= 3:
        return title
    i = int(rng.integers(len(title) - 1))
    kind = rng.random()
    if kind < 0.4:  # two neighbouring letters swapped
        return title[:i] + title[i + 1] + title[i] + title[i + 2:]
    if kind < 0.7:  # a letter dropped
        return title[:i] + title[i + 1:]
    return title[:i] + title[i] + title[i:]  # a letter doubled


def _noise(rng, title):
    r = rng.random()
    if r < 0.25:
        title = _typo(rng, title)
        if rng.random() < 0.3:
            title = _typo(rng, title)
    elif r < 0.35:
        title = title.upper() if rng.random() < 0.5 else title.lower()
    elif r < 0.45:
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
    for title, label in make_titles(30, 0):
        print(f"{label:>13} | {title}")
