// The JSON reports. The program is static on the recorder, so the JSON is
// printed by a few lines of our own rather than a library: objects, arrays,
// numbers, booleans, null and strings escaped as JSON requires.
#include "cli/json_report.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "env/env.h"
#include "lock/lock.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"
#include "env/loaded.h"
#include "ptb/records.h"
#include "boot/bad_blocks.h"
#include "boot/release_floor.h"
#include "rollback/rollback.h"
#include "upfw/opened_image.h"

namespace cli {
namespace json {

namespace {

// Length of the UTF-8 sequence that starts at `p` (at most `left` bytes),
// or 0 when it is not a well-formed one.
size_t utf8_length(const unsigned char *p, size_t left) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
    else return 0;
    if (n > left) return 0;
    uint32_t cp = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// A JSON document written to standard output as it is built, on one line.
class Writer {
public:
    Writer &open_object() { return begin("{", true); }
    Writer &close_object() { return end("}"); }
    Writer &open_array() { return begin("[", true); }
    Writer &close_array() { return end("]"); }
    Writer &key(const char *name) {
        separate();
        fputs(quoted(name, strlen(name)).c_str(), stdout);
        fputc(':', stdout);
        after_key_ = true;
        return *this;
    }
    Writer &string(const char *text) { return string(text, strlen(text)); }
    Writer &string(const char *text, size_t length) {
        separate();
        fputs(quoted(text, length).c_str(), stdout);
        return *this;
    }
    Writer &string(const std::string &text) { return string(text.data(), text.size()); }
    Writer &number(long long value) {
        separate();
        printf("%lld", value);
        return *this;
    }
    Writer &boolean(bool value) {
        separate();
        fputs(value ? "true" : "false", stdout);
        return *this;
    }
    Writer &null() {
        separate();
        fputs("null", stdout);
        return *this;
    }
    void finish() {
        fputc('\n', stdout);
        fflush(stdout);
    }

private:
    Writer &begin(const char *bracket, bool) {
        separate();
        fputs(bracket, stdout);
        first_.push_back(true);
        return *this;
    }
    Writer &end(const char *bracket) {
        fputs(bracket, stdout);
        first_.pop_back();
        return *this;
    }
    // A comma before every member but the first of its object or array;
    // none between a key and its value.
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (first_.empty()) return;
        if (!first_.back()) fputc(',', stdout);
        first_.back() = false;
    }
    std::vector<bool> first_;
    bool after_key_ = false;
};

std::string date_text(uint32_t d) {
    char text[20];
    snprintf(text, sizeof text, "%d/%d/%d", int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF));
    return text;
}

void version_members(Writer &w, uint32_t ver) {
    w.key("version").string(upfw::version_text(ver)).key("version_word").number(ver);
}

void copy_or_null(Writer &w, const char *copy) {
    if (copy)
        w.string(copy);
    else
        w.null();
}

// The copies the boot lines name: "ker1"/"ker2", "fs1"/"fs2" ("nfs" for a
// root file system over NFS), null for a line that names no known copy.
void boot_pair(Writer &w, const char *bootcmd, const char *bootargs) {
    const ptb::BootLines lines(bootargs, bootcmd);
    w.open_object();
    w.key("kernel");
    copy_or_null(w, lines.kernel_name());
    w.key("filesys");
    copy_or_null(w, lines.nfs() ? "nfs" : lines.filesys_name());
    w.close_object();
}

// "refused" only when this recorder refuses the image: one that checks
// nothing installs an image whose trailer is damaged.
const char *verdict_state(trust::Verdict::Kind kind, bool checking) {
    if (kind == trust::Verdict::Refused && !checking) return "not_checked";
    switch (kind) {
    case trust::Verdict::Good: return "good";
    case trust::Verdict::NotChecked: return "not_checked";
    case trust::Verdict::Unsigned: return "none";
    case trust::Verdict::Refused: return "refused";
    default: return "unreadable";
    }
}

}  // namespace

std::string quoted(const char *text, size_t length) {
    std::string out = "\"";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += char(c);
        } else if (size_t n = utf8_length(p + i, length - i)) {
            out.append(text + i, n);
            i += n;
            continue;
        } else {
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
        ++i;
    }
    out += '"';
    return out;
}

int print_show() {
    ptb_snapshot snap;
    const env::Loaded source = env::what_is_loaded();
    const bool loaded = get_env_mtd_table(&snap) >= 0 && source == env::Loaded::FromFlash;
    if (!loaded) snap = ptb_snapshot{};  // nothing that was not read from this recorder
    // A boot line held twice names no copy for certain: no marks, no next boot.
    const char *doubled = loaded ? ptb::duplicated_boot_line() : nullptr;
    const ptb::BootLines lines = doubled ? ptb::BootLines("", "") : ptb::BootLines(snap);
    Writer w;
    w.open_object();
    w.key("program").string("update").key("version").string("1.0.1");
    w.key("environment").string(source == env::Loaded::FromFlash      ? "flash"
                                : source == env::Loaded::BuiltInDefault ? "built_in_default"
                                                                        : "unreadable");
    // Both copies on flash damaged: the report ends 0 all the same, and
    // says so here and in "damaged_copies" below.
    w.key("environment_damaged").boolean(env::damaged());
    w.key("records_loaded").boolean(loaded);
    w.key("partitions").open_array();
    for (int index = 0; index < PTB_PART_COUNT; ++index) {
        const part_record &raw = snap.part[index];
        // As the text report: a record with a size, or a copy an
        // installation did not finish.
        const bool torn = loaded && raw.size == 0 && ptb::being_written(index);
        if (raw.size == 0 && !torn) continue;
        // The partition of the row, not the record's name field.
        const std::string name = g_part_str[index];
        w.open_object();
        w.key("name").string(name);
        version_members(w, raw.ver);
        w.key("size").number(raw.size);
        w.key("date").string(date_text(raw.date)).key("date_word").number(raw.date);
        // The text report's mark: a copy the boot lines name, or a file
        // system copy while the root file system comes over NFS.
        w.key("mark");
        if (torn)
            w.string(ptb::writing_began(index) ? "being_written" : "not_written");
        else if (lines.names(name.c_str()))
            w.string("current");
        else if (lines.nfs() && strstr(name.c_str(), "fs"))
            w.string("nfs");
        else
            w.null();
        // The record's name field when it names something else (the next
        // store of the record rewrites it); the key is there only then.
        if (!torn && ptb::name_field_disagrees(index, raw))
            w.key("name_field").string(raw.name, strnlen(raw.name, sizeof raw.name));
        w.close_object();
    }
    w.close_array();
    // The bad blocks of each NAND partition, as its driver reports them.
    w.key("bad_blocks").open_array();
    for (const boot::NandBadBlocks &n : boot::nand_bad_blocks()) {
        w.open_object().key("partition").string(n.partition).key("count").number((long long)n.offsets.size());
        w.key("offsets").open_array();
        for (uint32_t at : n.offsets) w.number(at);
        w.close_array().close_object();
    }
    w.close_array();
    if (loaded) {
        w.key("bootargs").string(snap.bootargs).key("bootcmd").string(snap.bootcmd);
        w.key("next_boot");
        if (doubled)
            w.null();
        else
            boot_pair(w, snap.bootcmd, snap.bootargs);
    } else {
        w.key("bootargs").null().key("bootcmd").null().key("next_boot").null();
    }
    // Each boot line held more than once, with all its entries in order
    // (the key is there only then).
    if (doubled) {
        w.key("doubled_boot_lines");
        w.open_object();
        for (const char *line : {"bootcmd", "bootargs"}) {
            const std::vector<std::string> values = env::values_named(line);
            if (values.size() < 2) continue;
            w.key(line).open_array();
            for (const std::string &value : values) w.string(value);
            w.close_array();
        }
        w.close_object();
    }
    // The copies running now (null for what is not known), beside the next boot.
    const boot::RunningCopies running = loaded ? boot::running_copies() : boot::RunningCopies{};
    w.key("running").open_object().key("kernel");
    copy_or_null(w, running.kernel);
    w.key("filesys");
    copy_or_null(w, running.filesys);
    w.close_object();
    // The release floor: only a recorder that trusts a key keeps one; the
    // floor and each copy's recorded security version, null when it keeps
    // none or the environment is not this recorder's.
    const bool keeps_floor = boot::keeps_floor();
    w.key("keeps_floor").boolean(keeps_floor);
    w.key("floor");
    if (loaded && keeps_floor) {
        const rollback::Floor f = rollback::floor();
        w.open_object().key("security_version").number(f.value).key("readable").boolean(f.readable);
        w.key("copies").open_object();
        for (const char *copy : rollback::kCopies) {
            unsigned sv = 0;
            w.key(copy);
            if (rollback::recorded(rollback::loaded_entry, copy, &sv))
                w.number(sv);
            else
                w.null();
        }
        w.close_object().close_object();
    } else {
        w.null();
    }
    // Both copies damaged: what each still holds, for the mend (the key is
    // there only then).
    if (env::damaged()) {
        w.key("damaged_copies").open_array();
        for (int c = 0; c < 2; ++c) {
            const env::ReadableCopy &copy = env::damaged_copy(c);
            w.open_object();
            w.key("offset").number(copy.block_offset).key("save_counter").number(copy.counter);
            w.key("entries").open_array();
            for (const auto &e : copy.entries) w.string(e.text);
            w.close_array();
            w.key("stops_at");
            if (copy.stops_at)
                w.number(copy.stops_at);
            else
                w.null();
            w.key("list_ends").boolean(copy.list_ends);
            w.close_object();
        }
        w.close_array();
    }
    w.key("lock_holder");
    const long holder = upfw_lock_holder();
    if (holder > 0)
        w.open_object().key("pid").number(holder).close_object();
    else
        w.null();
    w.close_object();
    w.finish();
    return loaded || env::damaged() ? 0 : -1;
}

int print_listing(const upfw::Image &image, const trust::TrustedKeys &trusted, const trust::Verdict &v) {
    // A document for every outcome: what could not be read says why.
    if (!image.valid()) {
        image.print_failure();
        Writer w;
        w.open_object().key("image").string(image.path()).key("error").string(image.failure_text());
        w.key("slots").open_array().close_array().key("signature").null().close_object();
        w.finish();
        return -1;
    }
    const std::string problem = upfw::slot_problem(image);
    const upfw_header &hdr = image.header();
    // The pass of the signature check took every payload's CRC on the way,
    // and the slots are not read a second time.
    Writer w;
    w.open_object();
    w.key("image").string(image.path());
    w.key("error");
    if (problem.empty()) w.null(); else w.string(problem);
    w.key("build_time").string(hdr.build_time).key("builder_version").string(hdr.builder_version);
    w.key("security_version").number(image.security_version());
    w.key("slots").open_array();
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        const upfw_entry &e = hdr.entry[s];
        const bool present = upfw::slot_present(e);
        const std::string name = upfw::slot_name(e);
        if (name.empty() && !present) continue;
        w.open_object();
        w.key("slot").number(s).key("name").string(name).key("present").boolean(present);
        version_members(w, e.ver);
        w.key("size").number(e.size).key("offset").number(e.offset);
        w.key("load_addr").number(e.load_addr).key("flag").number(e.flag);
        w.key("date").string(date_text(e.date)).key("date_word").number(e.date);
        w.key("crc").number(e.crc);
        // Whether the payload as stored matches the CRC-32 of its entry.
        w.key("verifies");
        uint32_t crc;
        if (!present)
            w.null();
        else if (image.taken.known)
            w.boolean(image.taken.crcs[s] == e.crc);
        else
            w.boolean(upfw::read_payload_crc(image.fd(), e, &crc) && crc == e.crc);
        w.close_object();
    }
    w.close_array();
    w.key("signature").open_object();
    w.key("state").string(verdict_state(v.kind, trusted.checking));
    w.key("recorder_checks").boolean(trusted.checking);
    w.key("key_id");
    if (v.key_id.empty()) w.null(); else w.string(v.key_id);
    // Only what a trusted key signed is a trusted comment.
    w.key("trusted_comment");
    if (v.kind == trust::Verdict::Good) w.string(v.comment); else w.null();
    w.key("reason");
    if (v.reason.empty()) w.null(); else w.string(v.reason);
    w.close_object();
    w.close_object();
    w.finish();
    if (!problem.empty()) {
        fflush(stdout);
        fprintf(stderr, "%s\n", problem.c_str());
        return -1;
    }
    return 0;
}

void print_installation(const upfw_install_result &result, const char *image) {
    // The message as logged, without its newline.
    size_t length = strnlen(result.message, sizeof result.message);
    if (length && result.message[length - 1] == '\n') --length;
    Writer w;
    w.open_object();
    w.key("status").number(result.status).key("message").string(result.message, length);
    // Why it failed, in words; "" on success.
    w.key("cause").string(result.cause, strnlen(result.cause, sizeof result.cause));
    w.key("image").string(image);
    // Why the result log could not be written; null when it was.
    w.key("log_failure");
    if (result.log_failure[0])
        w.string(result.log_failure, strnlen(result.log_failure, sizeof result.log_failure));
    else
        w.null();
    // What the run recorded as it wrote it.
    w.key("written").open_array();
    for (uint32_t i = 0; i < result.written_count; ++i) {
        const upfw_written_slot &p = result.written[i];
        w.open_object();
        w.key("slot").string(p.slot, strnlen(p.slot, sizeof p.slot));
        w.key("partition").string(p.partition, strnlen(p.partition, sizeof p.partition));
        w.key("bytes").number(p.bytes);
        // The ECC's work on the partition, when it had any.
        if (p.ecc_corrected || p.ecc_failed)
            w.key("ecc_corrected").number(p.ecc_corrected).key("ecc_failed").number(p.ecc_failed);
        // The blocks marked bad while it was written, when there were any;
        // the count as well when it is more than the list holds.
        const uint32_t retired = result.retired[i];
        if (retired) {
            const uint32_t listed = sizeof result.retired_at[i] / sizeof result.retired_at[i][0];
            w.key("retired").open_array();
            for (uint32_t k = 0; k < retired && k < listed; ++k) w.number(result.retired_at[i][k]);
            w.close_array();
            if (retired > listed) w.key("retired_count").number(retired);
        }
        w.close_object();
    }
    w.close_array();
    // What the boot lines name after a successful run: the copies just
    // written. A run that failed switched nothing.
    w.key("switched_to");
    if (result.status == 0) {
        w.open_object();
        w.key("kernel");
        copy_or_null(w, result.switched_kernel[0] ? result.switched_kernel : nullptr);
        w.key("filesys");
        copy_or_null(w, result.switched_filesys[0] ? result.switched_filesys : nullptr);
        w.close_object();
    } else {
        w.null();
    }
    w.close_object();
    w.finish();
}

void print_dry_run(const upfw_install_result &result, const char *image,
                   const std::vector<engine::PlannedSlot> &plan) {
    Writer w;
    w.open_object();
    w.key("dry_run").boolean(true);
    w.key("status").number(result.status);
    // The message the real run would end with at this point (the dry run
    // logs none); none when it would go on.
    w.key("message").string(result.status == 0 ? "" : engine::result_message(result.status));
    w.key("cause").string(result.cause, strnlen(result.cause, sizeof result.cause));
    w.key("image").string(image);
    w.key("plan").open_array();
    for (const engine::PlannedSlot &p : plan) {
        w.open_object();
        w.key("slot").string(p.slot.c_str());
        if (p.skipped.empty() && !p.partition.empty()) {
            w.key("partition").string(p.partition.c_str());
            w.key("device").string(p.device.c_str());
        } else {
            w.key("skipped").string(p.skipped.c_str());
        }
        w.close_object();
    }
    w.close_array();
    w.close_object();
    w.finish();
}

}  // namespace json
}  // namespace cli
