// The interactive end-to-end demonstration that `python -m CorvantisIntegratedModule`
// runs: seven answers, one pipeline and prediction manager, the labelled titles, the
// three models trained, then the optional test blocks until the deployment test is
// declined. Collaborators are read from the package namespace when they are used.
#include "drivers/drivers.hpp"

#include <string>

#include "drivers/demo_data.hpp"

namespace cim::drivers {
namespace {

using namespace pybind11::literals;

// These three serve the manager's construction, the fallback load and the fallback deployment
// test. The "Searching fallback filename" message spells them out separately and has to be changed
// along with them.
constexpr const char *kLabelFile = "ManualsTraining.txt";
constexpr const char *kTitleColumn = "window_title";
constexpr const char *kLabelColumn = "label";

// The console answers of one run. Once standard input has ended (or cannot be read),
// that answer and every later one are the embedded ones, each shown after its prompt, so
// a run without a terminal reads as a dialogue and waits on nothing.
class Answers {
public:
    // A blank line typed at a working console comes back as an empty string, not as the embedded
    // answer, so callers must handle empty text themselves.
    py::object ask(const char *prompt, const char *embedded) {
        if (!embedded_) {
            try {
                return cim::builtin("input")(prompt);
            } catch (py::error_already_set &e) {
                // Only end of input and read errors switch to embedded answers. Anything else,
                // such as KeyboardInterrupt from Ctrl+C, is rethrown and still stops the run.
                if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_OSError)) throw;
                embedded_ = true;
                // input() has written the prompt already.
                print_line(embedded);
                print_line("[>] No more console input: the demonstration answers for itself from here on");
                return py::str(embedded);
            }
        }
        print_line(std::string(prompt) + embedded);
        return py::str(embedded);
    }

    bool embedded() const { return embedded_; }

private:
    // Goes from false to true at most once, so the notice about missing input is printed a single
    // time.
    bool embedded_ = false;
};

// Without a terminal nothing may ask: the pipeline's own console menus (peer choices,
// corrections) would meet the end of input, so the pipeline is made autonomous once the
// run answers for itself.
void quiet_when_embedded(const Answers &answers, py::handle pipeline, bool &done) {
    // Called after the setup answers and again after each test question, since input may end at
    // any of them. The caller's flag keeps the setting and its message to one occurrence.
    if (done || !answers.embedded()) return;
    pipeline.attr("autonomous") = true;
    print_line("[>] No console: the pipeline runs autonomously, without its console menus");
    done = true;
}

// The match is exact: a lower-case "n" is not a skip and is taken as an ordinary value.
bool is_skip(py::handle answer) { return answer.equal(py::str("N")); }

// Anything but a single Y or y counts as no, including an empty answer and "yes".
bool is_yes(py::handle answer) { return answer.equal(py::str("Y")) || answer.equal(py::str("y")); }

// Drops the expected labels: ("Watching Slack", "communication") becomes "Watching Slack". The
// items must be indexable, and a bare string among them would yield just its first character.
py::list first_elements(py::handle pairs) {
    py::list out;
    for (py::handle pair : pairs) out.append(pair[py::int_(0)]);
    return out;
}

// Sets up all three models before training any of them. The titles and rules are the built-in
// ones, while the label map comes from the loaded file. A Python error in any step leaves through
// this function, so the caller does not reach the line that marks the pipeline as trained.
void train_models(py::handle pipeline, py::handle test_titles, py::handle rules, py::handle label_map) {
    // The LSTM is initialised twice, first of all and again just before its training. The lambda
    // keeps both calls on the same sizes and seed.
    auto lstm = [&] {
        pipeline.attr("initialize_lstm_model")("input_size"_a = 1, "hidden_size"_a = 32, "output_size"_a = 1,
                                               "dropout_rate"_a = 0.1, "seed"_a = 42);
    };
    lstm();
    pipeline.attr("initialize_mlp_model")("titles"_a = test_titles, "rules"_a = rules, "label_map"_a = label_map,
                                          "total_layers"_a = py::none());
    pipeline.attr("initialize_transformer_model")(
        "titles"_a = test_titles, "rules"_a = rules, "label_map"_a = label_map, "vocab_size"_a = py::none(),
        "num_classes"_a = py::none(), "d_model"_a = 128, "n_heads"_a = 4, "n_features"_a = py::none(),
        "attn_dropout"_a = 0.1, "ffn_dropout"_a = 0.05, "weight_decay"_a = 0.0001, "task"_a = "classification");
    lstm();
    pipeline.attr("train_lstm")("titles"_a = test_titles, "rules"_a = rules, "label_map"_a = label_map,
                                "raw_X"_a = py::none(), "raw_Y"_a = py::none(), "input_ids"_a = py::none(),
                                "n_train"_a = 0.8, "n_display"_a = 5, "train_epochs"_a = 10, "lr"_a = 0.1);
    pipeline.attr("train_mlp_model")("titles"_a = test_titles, "rules"_a = rules, "label_map"_a = label_map,
                                     "X"_a = py::none(), "y"_a = py::none(), "task"_a = "classification",
                                     "train_epochs"_a = 500, "momentum"_a = 0.75, "lr"_a = 0.01);
    pipeline.attr("train_transformer")("titles"_a = test_titles, "rules"_a = rules, "label_map"_a = label_map,
                                       "X"_a = py::none(), "y"_a = py::none(), "task"_a = "classification",
                                       "d_model"_a = 128, "train_epochs"_a = 10, "mode"_a = "dynamic_backward",
                                       "lr"_a = 0.5, "batch_size"_a = 2);
}

// Runs each of the two prediction methods once on bare titles and once on (title, label) tuples.
// The return values are dropped, so what the reader sees is what the calls print.
void hybrid_test(py::handle manager, py::handle test_titles, py::handle label_map, py::handle rules) {
    py::object advanced = manager.attr("advanced_prediction_method");
    py::object regular = manager.attr("regular_prediction_method");
    print_line("== TEST 1: (titles only without transformer) ==");
    advanced(first_elements(test_titles), label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
             "show_proba"_a = true);
    print_line("== TEST 2: (advanced predictions with expected labels and also use transformer)");
    advanced(test_titles, label_map, rules, "X"_a = py::none(), "y"_a = py::none(), "show_proba"_a = true,
             "top_k"_a = 4, "use_transformer"_a = false, "return_attention"_a = true);
    // The emoji is written as its four UTF-8 bytes. The space after \x8a is needed: a hex escape
    // takes every hex digit that follows, so \x8aC would be read as one longer escape.
    print_line("\n\xf0\x9f\x93\x8a COMPARISON: MLP-only vs Hybrid");
    regular(first_elements(test_titles), label_map, rules, "X"_a = py::none(), "y"_a = py::none(),
            "use_transformer"_a = false);
    regular(test_titles, label_map, rules, "X"_a = py::none(), "y"_a = py::none(), "use_transformer"_a = true);
    print_line("== CompletePipeline Successfully tested! ==");
}

}  // namespace

// The seven setup questions come in a fixed order, and answers piped in on standard input are
// matched to them by that order alone. Adding or moving a question shifts every later answer.
void permissive_test() {
    print_banner("\xf0\x9f\x94\xae = TESTING HYBRID PREDICTION SYSTEM = ");
    // One list is made for the whole run and handed to every deployment pass, so anything a callee
    // appends to it is still there on the next pass.
    py::list feature_cols;
    print_line("\xf0\x9f\x93\x96 Loading labels from text file with CSV format...");
    Answers answers;
    py::object filename = answers.ask("|| Insert Filename (press N to skip): ", "N");
    py::object title = answers.ask("|| Insert Title name you have in your file (press N to skip): ", "N");
    py::object label = answers.ask("|| Insert Label name you have in your file (press N to skip): ", "N");
    py::object agent_id = answers.ask("|| Insert Agent ID for distributed inference (press N to skip): ", "N");
    print_line("\xf0\x9f\x93\x96 Need to insert custom memory Name for the AI");
    py::object memory_name = answers.ask("|| Insert Memory name: ", "");
    print_line("\xf0\x9f\x93\x96 Need to insert custom SSL certificate and key files for secure communication");
    print_line("[=] Important for secure external-device Peer to peer between Agents (optional)");
    py::object cert_file = answers.ask("|| Insert SSL certificate file (press N to skip): ", "N");
    py::object key_file = answers.ask("|| Insert SSL key file (press N to skip): ", "N");
    // No answer means no file, as "N" does.
    if (is_skip(cert_file) || !truthy(cert_file)) cert_file = py::none();
    if (is_skip(key_file) || !truthy(key_file)) key_file = py::none();

    // "N" is not a skip for this question: typing it names the memory "N". Only an answer without
    // text falls back to csv_file.pkl.
    if (!truthy(memory_name)) {
        print_line("|| Using original csv_file.pkl file as fallback...");
        memory_name = py::str("csv_file.pkl");
    }
    py::object pipeline = pkg_attr("IntegratedPipeline")(
        memory_name, "use_async"_a = true, "agent_port"_a = 5001, "ssl_cert_file"_a = cert_file,
        "ssl_key_file"_a = key_file, "bind_host"_a = "127.0.0.1", "security_level"_a = "PRODUCTION");
    py::object manager = pkg_attr("PipelinePredictionManager")(pipeline, "label_csv"_a = kLabelFile,
                                                               "target_title"_a = kTitleColumn, "label"_a = kLabelColumn);
    // The manager needs the pipeline for its construction, so the link in this direction can only
    // be set afterwards. It is in place before training starts.
    pipeline.attr("distribution").attr("predict_manager") = manager;
    bool quiet = false;
    // Input may already have ended during the setup questions, when there was no pipeline to
    // switch. This makes it autonomous before training.
    quiet_when_embedded(answers, pipeline, quiet);
    // Only the skip answer becomes "local"; other text is passed on as typed.
    if (is_skip(agent_id)) agent_id = py::str("local");

    // All three answers are needed. With filename "my.csv" and an empty label, the built-in file
    // is used. The answers do not change after setup, so the later check inside the loop reaches
    // the same decision as this first one.
    auto own_file = [&] { return truthy(filename) && truthy(title) && truthy(label) && !is_skip(filename); };
    py::object loaded;
    if (own_file()) {
        loaded = manager.attr("load_labels_from_csv")(filename, title, label);
    } else {
        print_line("|| Fallback to Original given files...");
        loaded = manager.attr("load_labels_from_csv")(kLabelFile, kTitleColumn, kLabelColumn);
    }
    // The loader's result is used by position: the first two items go to training, the third is
    // the label map passed to every later step.
    py::tuple dataset = unpack(loaded, 3);
    py::object titles = dataset[0], y_raw = dataset[1], label_map = dataset[2];
    print_line("\xe2\x9c\x85 Loaded " + std::to_string(py::len(titles)) + " labeled examples");
    print_line("== Training Model... ==");
    pipeline.attr("train")(titles, y_raw);

    py::list test_titles = demo_test_titles();
    py::list rules = demo_rules();
    // The loop has no limit of its own and ends when deployment is declined or an exception
    // escapes. With no input from the start, pass 0 answers Y to all three questions, then pass 1
    // answers N to all three and returns.
    for (int pass = 0;; ++pass) {
        // Read from the pipeline on each pass, so the models are skipped if the train call above,
        // or anything since, has already set the flag.
        if (!truthy(pipeline.attr("trained"))) {
            train_models(pipeline, test_titles, rules, label_map);
            // Trained now: later passes go straight to the tests.
            pipeline.attr("trained") = true;
        }
        // Without a terminal every block runs once, then the run ends.
        const char *embedded = pass == 0 ? "Y" : "N";
        // The check after each answer makes the pipeline autonomous before the block just agreed
        // to starts, even if input ended at this very question.
        auto ask = [&](const char *prompt) {
            py::object answer = answers.ask(prompt, embedded);
            quiet_when_embedded(answers, pipeline, quiet);
            return answer;
        };
        if (is_yes(ask("|| Allow Hybrid prediction test? [Y/N]: ")))
            hybrid_test(manager, test_titles, label_map, rules);

        py::object permission_continue =
            ask("|| Do you want to test the Asynchronous wrapper for multiple predictions? [Y/N]: ");
        if (is_yes(permission_continue)) {
            // Looked up in the package rather than called directly as C++, so a replacement
            // installed there is the one that runs.
            pkg_attr("AsyncWrappertest")(pipeline, manager, test_titles, label_map, rules, py::none(), py::none());
            print_line("== Asynchronous wrapper Successfully tested! ==");
        }

        py::object cohesive_permission =
            ask("|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: ");
        // This is the normal way out of the function. Declining either of the two earlier
        // questions merely skips its block.
        if (!is_yes(cohesive_permission)) {
            print_line("|| Program Prediction test aborted!");
            return;
        }
        // Copies made for this pass: the fallback rebinds them and leaves the user's answers as
        // they were for the next own_file check.
        py::object file = filename, title_name = title, label_name = label;
        if (!own_file()) {
            print_line("[=] Searching fallback filename: ManualsTraining.txt, window_title, label");
            file = py::str(kLabelFile);
            title_name = py::str(kTitleColumn);
            label_name = py::str(kLabelColumn);
        }
        pkg_attr("initiate_cohesive_agent_deployment_test")(
            pipeline, test_titles, label_map, rules, py::none(), py::none(), agent_id, file, title_name, label_name,
            manager, "daily"_a = py::none(), "feature_cols"_a = feature_cols, "target_col_name"_a = py::none());
        print_line("== Cohesive Agent Deployment Successfully tested! ==");
    }
}

}  // namespace cim::drivers
