// The benchmark's outputs: the console table, the CSV files, the Markdown
// table and the SVG chart of the ratios (drawn here, as plain SVG text).
#include "bench.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace {

// The pattern must take exactly one double, since the compiler can't check a pattern passed as a
// pointer. snprintf cuts the result at 63 characters plus the terminator, so a huge value is
// shortened instead of overrunning the buffer.
std::string format(const char *pattern, double value) {
    char text[64];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

// One decimal below 100 and none from there on: 12.34 gives "12.3" and 250.4 gives "250".
std::string ns_text(double ns) {
    return format(ns < 100 ? "%.1f" : "%.0f", ns);
}

std::string ratio_text(double ratio) {
    if (ratio < 0.1) {
        return format("%.2g", ratio);
    }
    return format(ratio < 10 ? "%.2f" : "%.1f", ratio);
}

// Interquartile range relative to the median: the noise of one side.
std::string noise_text(const bench_stats &s) {
    // A median of zero gives "0%" instead of a division by zero. With quartiles 9 and 11 around a
    // median of 10 the result is "20%".
    return format("%.0f%%", s.median > 0 ? 100.0 * (s.q3 - s.q1) / s.median : 0.0);
}

}  // namespace

// The fallback applies only when bench_parking_table is set and the case has a positive fallback;
// otherwise the ordinary target stands. Callers treat a result of zero or less as "no target". It
// sits between the two unnamed namespaces because it needs external linkage, which their members
// don't have.
double bench_target_of(const bench_case &c) {
    return bench_parking_table && c.fallback_target > 0 ? c.fallback_target : c.target;
}

namespace {

// The longest of the samples' longest waits, in µs.
double worst_of(const std::vector<double> &us) {
    // max_element on an empty vector returns end(), which must not be dereferenced, hence the
    // test.
    return us.empty() ? 0 : *std::max_element(us.begin(), us.end());
}

// The cell stays blank when the case was skipped, doesn't measure waits or has no quorv samples.
// Past that test an empty native list reads as 0, through worst_of.
std::string worst_text(const bench_result &r) {
    if (!r.ran || !r.source->worst_wait || r.quorv_worst_us.empty()) {
        return "";
    }
    return format("%.0f", worst_of(r.quorv_worst_us)) + " / " +
           format("%.0f", worst_of(r.native_worst_us));
}

// Processors kept busy, the median of the samples (both sides ran the same
// number of threads on the same machine).
double cpu_of(const std::vector<double> &cpu) {
    return cpu.empty() ? 0 : bench_summarise(cpu).median;
}

std::string cpu_text(const bench_result &r) {
    if (!r.ran || r.quorv_cpu.empty()) {
        return "";
    }
    return format("%.1f", cpu_of(r.quorv_cpu)) + " / " + format("%.1f", cpu_of(r.native_cpu));
}

std::string target_text(const bench_result &r) {
    double target = bench_target_of(*r.source);
    if (target <= 0) {
        return "";
    }
    std::string text = "<= " + format("%.1f", target);
    if (!r.ran) {
        return text;
    }
    return text + (r.ratio <= target ? " met" : " MISSED");
}

std::string label_of(const bench_result &r) {
    // The first operand is made a std::string so that + joins text; two plain C strings can't be
    // added.
    return std::string(r.source->group) + ": " + r.source->operation;
}

// "left" picks the side that bench_print_table pads and the alignment mark that write_markdown
// puts under the title.
struct column {
    const char *title;
    int width;
    bool left;
};

// The order here must match the order in which cells_of pushes its cells, because titles and cells
// are paired by position alone.
const column columns[] = {
    {"operation", 44, true},  {"native", 40, true},    {"quorv ns/op", 11, false},
    {"native ns/op", 12, false}, {"ratio", 6, false}, {"ratio IQR", 12, false},
    {"q noise", 7, false},  {"n noise", 7, false},  {"worst wait q/n us", 17, false},
    {"cpu q/n", 11, false}, {"target", 12, true},
};
constexpr int column_count = sizeof columns / sizeof columns[0];

// Both branches must return one cell per entry of columns, in that order, as bench_print_table
// indexes each row up to column_count. "n/a" in cell 2 is also the mark by which that function
// recognises a skipped case.
std::vector<std::string> cells_of(const bench_result &r) {
    std::vector<std::string> cells = {label_of(r), r.source->native};
    if (!r.ran) {
        cells.push_back("n/a");
        cells.push_back("n/a");
        cells.push_back("n/a");
        // The reason goes in cell 5, under "ratio IQR". bench_print_table reads it from that index
        // and leaves it out of the column's width, so moving it means changing both places.
        cells.push_back(r.skipped);
        cells.push_back("");
        cells.push_back("");
        cells.push_back("");
        cells.push_back("");
        cells.push_back(target_text(r));
        return cells;
    }
    cells.push_back(ns_text(r.quorv.median));
    cells.push_back(ns_text(r.native.median));
    cells.push_back(ratio_text(r.ratio));
    cells.push_back(ratio_text(r.ratio_q1) + "-" + ratio_text(r.ratio_q3));
    cells.push_back(noise_text(r.quorv));
    cells.push_back(noise_text(r.native));
    cells.push_back(worst_text(r));
    cells.push_back(cpu_text(r));
    cells.push_back(target_text(r));
    return cells;
}

std::string header_line(const bench_machine &m) {
    char text[256];
    // The frequency is divided by a million for display, so 10000000 prints as 10.000 MHz. Text
    // beyond 255 characters is cut off.
    snprintf(text, sizeof text, "%s, %d processors, counter %.3f MHz, %s; quorv parking on %s",
             m.system.c_str(), m.processors, double(m.counter_frequency) / 1e6,
             m.started_utc.c_str(),
             bench_parking_table ? "its own table" : "the system's address waits");
    return text;
}

const char legend[] =
    "ns/op: median of the samples; ratio: quorv median / native median; ratio IQR: "
    "quartiles of the ratios of samples taken in turn; noise: interquartile range / median "
    "of each side; worst wait: the longest any thread waited for the lock in any sample, "
    "quorv / native, in microseconds; cpu: processors kept busy (process CPU time / wall "
    "time, median of the samples), quorv / native.";

// CSV fields are quoted when they hold a comma or a quote.
std::string csv(const std::string &field) {
    // A newline also forces quotes, since it would otherwise end the record. Inner quotes are
    // doubled below: the field 5" disk, new becomes "5"" disk, new".
    if (field.find_first_of(",\"\n") == std::string::npos) {
        return field;
    }
    std::string out = "\"";
    for (char c : field) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Works character by character on the input, so the ampersands it writes itself are not escaped a
// second time.
std::string xml(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The empty test has to come first, because back() on an empty string is undefined. "out" gives
// "out/results.csv", while a directory already ending in either slash gets no second one.
std::string path_in(const std::string &dir, const char *name) {
    if (dir.empty() || dir == ".") {
        return name;
    }
    char last = dir.back();
    return dir + ((last == '/' || last == '\\') ? "" : "/") + name;
}

// Each row must fill the same columns as the header, in the same order. Every optional group of
// values therefore has an else branch that writes just its commas, so later columns don't shift
// left.
bool write_results_csv(const std::string &path, const bench_machine &m,
                       const std::vector<bench_result> &results) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "group,operation,native,status,quorv_ops_per_sample,native_ops_per_sample,samples,"
               "quorv_median_ns,quorv_q1_ns,quorv_q3_ns,quorv_min_ns,quorv_max_ns,"
               "native_median_ns,native_q1_ns,native_q3_ns,native_min_ns,native_max_ns,"
               "ratio,ratio_q1,ratio_q3,target,target_met,quorv_worst_wait_us,native_worst_wait_us,"
               "quorv_cpu_per_wall,native_cpu_per_wall,parking,system,processors\n");
    for (const bench_result &r : results) {
        const bench_case &c = *r.source;
        fprintf(f, "%s,%s,%s,%s,", csv(c.group).c_str(), csv(c.operation).c_str(),
                csv(c.native).c_str(), csv(r.ran ? "ok" : r.skipped).c_str());
        if (r.ran) {
            fprintf(f, "%u,%u,%zu,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,",
                    r.quorv_ops, r.native_ops, r.quorv_ns.size(), r.quorv.median, r.quorv.q1,
                    r.quorv.q3, r.quorv.min, r.quorv.max, r.native.median, r.native.q1,
                    r.native.q3, r.native.min, r.native.max, r.ratio, r.ratio_q1, r.ratio_q3);
        } else {
            // One comma for each of the sixteen values of the other branch, from the operation
            // counts to the third ratio.
            fprintf(f, ",,,,,,,,,,,,,,,,");
        }
        double target = bench_target_of(c);
        if (target > 0) {
            // A skipped case with a target keeps the number but leaves target_met empty, so it
            // counts as neither yes nor no.
            fprintf(f, "%.2f,%s,", target, r.ran ? (r.ratio <= target ? "yes" : "no") : "");
        } else {
            fprintf(f, ",,");
        }
        if (r.ran && c.worst_wait && !r.quorv_worst_us.empty()) {
            fprintf(f, "%.1f,%.1f,", worst_of(r.quorv_worst_us), worst_of(r.native_worst_us));
        } else {
            fprintf(f, ",,");
        }
        if (r.ran && !r.quorv_cpu.empty()) {
            fprintf(f, "%.2f,%.2f,", cpu_of(r.quorv_cpu), cpu_of(r.native_cpu));
        } else {
            fprintf(f, ",,");
        }
        // The machine's data is repeated on each row, so rows from several runs can be put
        // together and still be told apart by system and parking mode.
        fprintf(f, "%s,%s,%d\n", bench_parking_table ? "table" : "address",
                csv(m.system).c_str(), m.processors);
    }
    // fclose writes out what is still buffered, so a failure such as a full disk may show up only
    // here.
    return fclose(f) == 0;
}

// One row per pair of samples, numbered from 1. The loop runs over quorv_ns and reads native_ns at
// the same index, so native_ns must be at least as long. A result without samples adds no rows.
bool write_samples_csv(const std::string &path, const std::vector<bench_result> &results) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "group,operation,native,sample,quorv_ns,native_ns\n");
    for (const bench_result &r : results) {
        for (size_t i = 0; i < r.quorv_ns.size(); ++i) {
            fprintf(f, "%s,%s,%s,%zu,%.3f,%.3f\n", csv(r.source->group).c_str(),
                    csv(r.source->operation).c_str(), csv(r.source->native).c_str(), i + 1,
                    r.quorv_ns[i], r.native_ns[i]);
        }
    }
    return fclose(f) == 0;
}

bool write_markdown(const std::string &path, const bench_machine &m,
                    const std::vector<bench_result> &results) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "%s\n\n", header_line(m).c_str());
    fprintf(f, "|");
    for (const column &col : columns) {
        fprintf(f, " %s |", col.title);
    }
    fprintf(f, "\n|");
    for (const column &col : columns) {
        // A trailing colon in the rule row is Markdown's mark for a right-aligned column.
        fprintf(f, "%s|", col.left ? "---" : "---:");
    }
    fprintf(f, "\n");
    for (const bench_result &r : results) {
        fprintf(f, "|");
        for (const std::string &cell : cells_of(r)) {
            std::string text = cell;
            // A bare pipe would start a new cell. The search resumes two places on, past the
            // backslash and the pipe just written; resuming one place on would find the same pipe
            // for ever.
            for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) {
                text.replace(at, 1, "\\|");
            }
            fprintf(f, " %s |", text.c_str());
        }
        fprintf(f, "\n");
    }
    fprintf(f, "\n%s\n", legend);
    return fclose(f) == 0;
}

// A horizontal bar per row on a logarithmic axis of ratios: bars grow to
// the right of 1 where quorv is slower, to the left where it is faster; the
// whisker is the ratio IQR and the black tick the target, when one is set.
bool write_svg(const std::string &path, const bench_machine &m,
               const std::vector<bench_result> &results) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    // The axis covers at least 0.5 to 4 and widens to hold each whisker with some room to spare.
    // Targets don't widen it.
    double low = 0.5, high = 4;
    for (const bench_result &r : results) {
        if (r.ran) {
            low = std::min(low, r.ratio_q1 * 0.8);
            high = std::max(high, r.ratio_q3 * 1.25);
        }
    }
    // Rounding outwards to whole decades turns the default range into 0.1 to 10. The span is thus
    // at least two decades, so x_of never divides by zero, and 1 is always inside. The quartiles
    // must be above zero for the logarithm to be finite.
    double log_low = floor(log10(low)), log_high = ceil(log10(high));
    const int label_width = 560, plot_width = 560, right_margin = 90;
    const int top = 78, row_height = 20;
    const int width = label_width + plot_width + right_margin;
    // The extra 50 pixels hold the axis numbers and the axis title below the last row.
    const int height = top + row_height * int(results.size()) + 50;
    // Maps a ratio to a pixel column, pinning values outside the axis to its nearer edge. On an
    // axis from 0.1 to 10, ratio 1 lies halfway, at 560 + 280 = 840, and ratio 2 at about 924.
    auto x_of = [&](double ratio) {
        double at = (log10(ratio) - log_low) / (log_high - log_low);
        at = std::min(1.0, std::max(0.0, at));
        return label_width + at * plot_width;
    };
    fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n",
            width, height, width, height);
    fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    fprintf(f, "<text x=\"10\" y=\"22\" font-size=\"16\" font-weight=\"bold\">quorv / native "
               "Win32, median time per operation (log scale; lower is better for quorv)</text>\n");
    // Escaped because the header holds the system's name, which is free text.
    fprintf(f, "<text x=\"10\" y=\"42\" fill=\"#444\">%s</text>\n", xml(header_line(m)).c_str());
    fprintf(f, "<text x=\"10\" y=\"60\" fill=\"#444\">green: target met or quorv not slower; "
               "red: target missed; blue: no target; whisker: ratio IQR; black tick: "
               "target</text>\n");
    // Grid: 1, 2 and 5 of every decade.
    int plot_bottom = top + row_height * int(results.size());
    // The half decade of slack makes the loop include log_high itself, whose line closes the plot
    // on the right.
    for (double decade = log_low; decade < log_high + 0.5; decade += 1) {
        for (double step : {1.0, 2.0, 5.0}) {
            double value = step * pow(10.0, decade);
            // Drops 2 and 5 of the last decade: with an axis ending at 10, x_of would pin 20 and
            // 50 onto the right edge. The small tolerance keeps the edge value itself in spite of
            // rounding.
            if (log10(value) > log_high + 1e-9) {
                continue;
            }
            double x = x_of(value);
            bool one = fabs(value - 1.0) < 1e-9;
            fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"%s\" "
                       "stroke-width=\"%s\"/>\n",
                    x, top - 4, x, plot_bottom, one ? "#000" : "#ddd", one ? "1.5" : "1");
            // Over many decades only the decades are labelled.
            if (step == 1.0 || log_high - log_low <= 3) {
                fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" "
                           "fill=\"#444\">%g</text>\n",
                        x, plot_bottom + 16, value);
            }
        }
    }
    fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#444\">ratio quorv / "
               "native</text>\n",
            label_width + plot_width / 2, plot_bottom + 34);
    const char *last_group = "";
    for (size_t i = 0; i < results.size(); ++i) {
        const bench_result &r = results[i];
        int y = top + row_height * int(i);
        int middle = y + row_height / 2;
        // SVG paints in document order, so the stripe must come before the row's label, bar and
        // whisker or it would hide them.
        if (i % 2 == 0) {
            fprintf(f, "<rect x=\"0\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f6f6f6\"/>\n",
                    y, width, row_height);
        }
        // Compares the text, not the pointers, and only with the row before, so a group whose rows
        // aren't adjacent gets a line each time it starts again.
        if (std::string(r.source->group) != last_group) {
            fprintf(f, "<line x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>\n", y,
                    width, y);
            last_group = r.source->group;
        }
        std::string label = label_of(r) + "  vs " + r.source->native;
        fprintf(f, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", label_width - 8,
                middle + 4, xml(label).c_str());
        if (!r.ran) {
            fprintf(f, "<text x=\"%d\" y=\"%d\" fill=\"#888\">n/a: %s</text>\n", label_width + 6,
                    middle + 4, xml(r.skipped).c_str());
            continue;
        }
        double target = bench_target_of(*r.source);
        // With a target the colour depends on the target alone, so a ratio of 1.1 against a target
        // of 1.2 is green although quorv is slower. Without one, the limit is 1.
        const char *colour = target > 0 ? (r.ratio <= target ? "#3a9d4a" : "#d0453a")
                                        : (r.ratio <= 1 ? "#3a9d4a" : "#4a78c2");
        double x1 = x_of(1), x2 = x_of(r.ratio);
        // A rectangle can't have a negative width, so it starts at the smaller end. Ratio 0.5 on
        // an axis from 0.1 to 10 runs from about 755.7 to 840. The minimum of one pixel keeps a
        // ratio of exactly 1 visible.
        fprintf(f, "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n",
                std::min(x1, x2), y + 4, std::max(1.0, fabs(x2 - x1)), row_height - 8, colour);
        fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#222\"/>\n",
                x_of(r.ratio_q1), middle, x_of(r.ratio_q3), middle);
        if (target > 0) {
            // The tick is 16 pixels high against the bar's 12, so it shows above and below the
            // bar. A target beyond the axis is drawn at the edge.
            double xt = x_of(target);
            fprintf(f, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#000\" "
                       "stroke-width=\"2\"/>\n",
                    xt, y + 2, xt, y + row_height - 2);
        }
        // Starts right of whichever reaches furthest: the line at 1, the bar or the whisker.
        // right_margin leaves room for the text when that is the plot's edge.
        double text_x = std::max(x1, std::max(x2, x_of(r.ratio_q3))) + 6;
        fprintf(f, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", text_x, middle + 4,
                ratio_text(r.ratio).c_str());
    }
    fprintf(f, "</svg>\n");
    return fclose(f) == 0;
}

}  // namespace

// All rows are built before anything is printed from them, because a column's width depends on its
// longest cell.
void bench_print_table(const bench_machine &m, const std::vector<bench_result> &results) {
    printf("\n%s\n\n", header_line(m).c_str());
    std::vector<std::vector<std::string>> rows;
    for (const bench_result &r : results) {
        rows.push_back(cells_of(r));
    }
    int widths[column_count];
    for (int i = 0; i < column_count; ++i) {
        widths[i] = int(std::string(columns[i].title).size());
        for (const auto &row : rows) {
            // A skipped row's reason runs on over the columns after it.
            if (!(row[2] == "n/a" && i == 5)) {
                widths[i] = std::max(widths[i], int(row[i].size()));
            }
        }
    }
    auto print_row = [&](const std::vector<std::string> &cells) {
        std::string line;
        for (int i = 0; i < column_count; ++i) {
            const std::string &cell = cells[i];
            // A negative count would turn into a huge size in the std::string constructor, so the
            // padding stops at zero.
            int pad = std::max(0, widths[i] - int(cell.size()));
            if (columns[i].left) {
                line += cell + std::string(pad, ' ');
            } else {
                line += std::string(pad, ' ') + cell;
            }
            line += i + 1 < column_count ? "  " : "";
        }
        // The last column is padded on the right like any left-aligned one; trimming keeps lines
        // from ending in blanks.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        printf("%s\n", line.c_str());
    };
    std::vector<std::string> titles;
    for (const column &col : columns) {
        titles.push_back(col.title);
    }
    print_row(titles);
    for (const auto &row : rows) {
        if (row[2] == "n/a") {
            // operation, native, then the reason in place of the figures.
            printf("%-*s  %-*s  n/a: %s\n", widths[0], row[0].c_str(), widths[1], row[1].c_str(),
                   row[5].c_str());
        } else {
            print_row(row);
        }
    }
    printf("\n%s\n", legend);
}

// The files are written one after another, stopping at the first failure: it then returns false,
// leaves *written untouched and keeps the files already finished. The directory must exist, since
// fopen doesn't create it, and files of the same names are replaced.
bool bench_write_results(const std::string &dir, const bench_machine &m,
                         const std::vector<bench_result> &results, std::string *written) {
    std::string results_csv = path_in(dir, "results.csv");
    std::string samples_csv = path_in(dir, "samples.csv");
    std::string markdown = path_in(dir, "results.md");
    std::string svg = path_in(dir, "ratios.svg");
    if (!write_results_csv(results_csv, m, results) || !write_samples_csv(samples_csv, results) ||
        !write_markdown(markdown, m, results) || !write_svg(svg, m, results)) {
        return false;
    }
    *written = results_csv + ", " + samples_csv + ", " + markdown + " and " + svg;
    return true;
}
