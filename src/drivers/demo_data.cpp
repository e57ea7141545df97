/*
 * Keeps the sample titles and keyword rules as constant tables and copies them into fresh Python
 * lists on request, so a caller may change its list without touching the tables. It also supplies
 * the demonstration key, a shortened digest for showing a key, and a console banner. The generated
 * key is the one piece of state that lasts between calls. Everything here that builds or reads
 * Python objects needs the GIL.
 */
#include "drivers/demo_data.hpp"

#include <string>

#include "core/digest.hpp"

namespace cim::drivers {
namespace {

// Both pointers refer to string literals, which live as long as the program, so nothing is owned
// or freed. py::str decodes them as UTF-8.
struct Pair {
    const char *first;
    const char *second;
};

// Labels repeat ("communication" stands three times), so a label cannot serve as a unique key.
// "slight_work", "distracted" and "break" are produced by no entry of kRules. The header states
// the number of rows and must follow any change here.
constexpr Pair kTestTitles[] = {
    {"Opening Thesis.docx", "slight_work"},
    {"Watching YouTube and Google Chrome", "distracted"},
    {"Watching Slack", "communication"},
    {"Programming in Visual Studio Code", "focused_work"},
    {"Watching twitch.tv - Chrome", "break"},
    {"Listening to Spotify", "entertainment"},
    {"Playing Steam Game", "gaming"},
    {"Checking Discord messages", "communication"},
    {"Reading documentation on StackOverflow", "research"},
    {"Downloading files from Google Drive", "file_work"},
    {"Using Terminal to run scripts", "system_work"},
    {"Analyzing data in Excel", "data_work"},
    {"Attending Zoom meeting", "communication"},
    {"Designing in Photoshop", "creative"},
    {"Learning from Coursera course", "learning"},
    {"Using Calculator utility", "utility"},
    {"Browsing Facebook on Chrome", "social_media"},
    {"Reading an eBook in PDF format", "reading"},
    {"Listening to a podcast", "audio_learning"},
    {"Using Google Translate", "utility"},
};

// Repeated keywords and the abundance labels at the end are part of the data.
constexpr Pair kRules[] = {
    {"code|programming|develop|debug|compile|script", "focused_work"},
    {"vscode|visual_studio|ide|terminal|shell", "focused_work"},
    {"notion|evernote|onenote|notes|todo|task", "productive"},
    {"slack|teams|discord|zoom|meeting|call", "communication"},
    {"email|gmail|outlook|inbox|mail", "communication"},
    {"youtube|netflix|twitch|stream|video", "entertainment"},
    {"music|spotify|soundcloud|audio|player", "entertainment"},
    {"game|gaming|steam|epic|play", "gaming"},
    {"facebook|instagram|tiktok|social|post", "social_media"},
    {"chrome|firefox|edge|safari|browser", "browsing"},
    {"google|search|wiki|wiki|article", "information"},
    {"stackoverflow|github|docs|documentation", "research"},
    {"download|folder|file|document|pdf", "file_work"},
    {"dropbox|onedrive|google_drive|cloud", "cloud_storage"},
    {"zip|rar|extract|compress|archive", "file_management"},
    {"terminal|cmd|powershell|bash|shell", "system_work"},
    {"docker|kubernetes|container|deploy", "devops"},
    {"git|commit|push|pull|branch|merge", "version_control"},
    {"test|unit|debug|error|exception", "testing"},
    {"excel|spreadsheet|sheet|csv|table", "data_work"},
    {"python|r|sql|query|database", "data_analysis"},
    {"chart|graph|visualization|dashboard|plot", "visualization"},
    {"whatsapp|telegram|signal|messenger", "messaging"},
    {"zoom|meet|webex|video_call", "video_call"},
    {"calendar|schedule|event|meeting|appointment", "scheduling"},
    {"photoshop|illustrator|figma|design|canvas", "creative"},
    {"premiere|final_cut|video_edit|render", "video_editing"},
    {"blender|3d|model|render|animation", "3d_work"},
    {"coursera|udemy|edx|course|learn", "learning"},
    {"book|ebook|reader|pdf|document", "reading"},
    {"podcast|audiobook|listen|lecture", "audio_learning"},
    {"calculator|converter|tool|utility", "utility"},
    {"weather|clock|timer|alarm|reminder", "utility"},
    {"translate|language|dictionary|translate", "utility"},
    {"common|not_common|twitch|debian|watch", "very abundant"},
    {"bit-common|pycharm|unix|code|programming|python|java", "bit-abundant"},
    {"medium|discord|teams|zoom|linux_mint|message", "abundant"},
    {"rare|pdf|word|macOS|ubuntu|document", "not abundant"},
    {"ultra|firefox|edge|browser|unix|web", "medium rare"},
    {"ultra_rare|music|linux|Home_linux_router", "bit-rare"},
    {"medium-rare|steam|red_hat_enterprise_linux|play|windows", "very rare"},
    {"rarer|oracle|system|config|server_linux_router", "absolute rare"},
};

// Taking the array by reference lets the compiler deduce N, so a row added to a table is picked up
// without a separate count.
template <std::size_t N>
py::list tuples(const Pair (&pairs)[N]) {
    py::list out;
    for (const Pair &p : pairs) out.append(py::make_tuple(py::str(p.first), py::str(p.second)));
    return out;
}

}  // namespace

py::list demo_test_titles() { return tuples(kTestTitles); }

py::list demo_rules() { return tuples(kRules); }

py::str demo_master_key() {
    // environ.get gives None for a missing variable. The mapping is filled when os is first
    // imported, so later changes are seen when made through os.environ, not when made by a bare C
    // setenv.
    py::object set = py::module_::import("os").attr("environ").attr("get")("DEMO_MASTER_KEY");
    // The type test must come first, because PyUnicode_GET_LENGTH may only be used on a str and
    // would misread None.
    if (PyUnicode_Check(set.ptr()) && PyUnicode_GET_LENGTH(set.ptr()) > 0) return py::reinterpret_borrow<py::str>(set);
    // No key configured: a fresh one for this process, never a built-in text. Only ever
    // touched with the GIL held.
    static std::string generated;
    // Filled on the first call that needs it and returned unchanged afterwards. If the import or
    // the call raises, the string stays empty and the next call tries again. The 32 random bytes
    // become 43 URL-safe characters.
    if (generated.empty()) generated = py::module_::import("secrets").attr("token_urlsafe")(32).cast<std::string>();
    return py::str(generated);
}

py::str shown_key(py::handle key) {
    // Environment values that are not valid UTF-8 can reach Python as lone surrogates on POSIX
    // systems. "surrogatepass" encodes them, where the default handling would raise
    // UnicodeEncodeError.
    py::bytes raw = py::str(key).attr("encode")("utf-8", "surrogatepass");
    const std::string digest = digest::sha256_hex(std::string(raw));
    // Equal keys give equal short forms, so two processes can be compared by eye without printing
    // the key. Eight hex digits are 32 bits, too few to serve as a unique identifier.
    return py::str(digest.substr(0, 8) + "...");
}

void print_banner(const char *title) {
    // The parentheses matter: with braces the initializer-list constructor would be chosen and
    // give the two characters "<=", since 60 is the code of "<".
    const std::string rule(60, '=');
    print_line("\n" + rule);
    print_line(title);
    print_line(rule);
}

}  // namespace cim::drivers
