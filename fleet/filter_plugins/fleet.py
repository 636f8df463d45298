# Filters of the rollout playbook. They run on the controller only: the
# recorders have no Python, so everything the playbook learns from them
# comes back as the text of a raw command and is read here.
import csv
import io
import json
import re

MARK = re.compile(r"^@@(rc|json|err)=?(.*)$")


def fleet_answer(stdout):
    """Reads what a raw command of the playbook printed: '@@rc=N', then
    '@@json=' and the last line update wrote to its answer file, then
    '@@err' and the last lines of its standard error. raw runs under a
    terminal, so lines end in CR LF and may carry a terminal's noise."""
    answer = {"rc": None, "json": None, "err": "", "raw": stdout}
    err_lines = []
    in_err = False
    for line in (stdout or "").replace("\r", "\n").split("\n"):
        m = MARK.match(line.strip())
        if m:
            in_err = m.group(1) == "err"
            if m.group(1) == "rc":
                try:
                    answer["rc"] = int(m.group(2).strip())
                except ValueError:
                    pass
            elif m.group(1) == "json":
                text = m.group(2).strip()
                if text.startswith("{"):
                    try:
                        answer["json"] = json.loads(text)
                    except ValueError:
                        pass
            continue
        if in_err and line.strip():
            err_lines.append(line.strip())
    answer["err"] = " | ".join(err_lines)
    return answer


def _record(show, name):
    for part in (show or {}).get("partitions") or []:
        if part.get("name") == name:
            return part
    return None


def _slot(listing, name):
    for slot in (listing or {}).get("slots") or []:
        if slot.get("name") == name and slot.get("present"):
            return slot
    return None


def _same(record, slot):
    return bool(record and slot) and all(record.get(k) == slot.get(k) for k in ("version", "size", "date"))


def fleet_versions(show):
    """The running copies' versions and the floor, for the report."""
    show = show or {}
    running = show.get("running") or {}
    floor = show.get("floor") or {}
    ker = _record(show, running.get("kernel"))
    fs = _record(show, running.get("filesys"))
    return {
        "kernel": running.get("kernel"),
        "kernel_version": ker.get("version") if ker else None,
        "filesys": running.get("filesys"),
        "filesys_version": fs.get("version") if fs else None,
        "floor": floor.get("security_version") if show.get("keeps_floor") else None,
    }


def fleet_step(show, listing):
    """Where this recorder stands against the image: 'done' (running the
    image's kernel and file system, booting them next, its floor at the
    image's security version), 'confirm' (running them, floor not raised),
    'reboot' (installed, the next boot names them, not started yet) or
    'install'."""
    show = show or {}
    running = show.get("running") or {}
    next_boot = show.get("next_boot") or {}
    ker, fs = _slot(listing, "ker"), _slot(listing, "fs")
    if not ker or not fs:
        return "install"
    floor = show.get("floor") or {}
    floor_ok = not show.get("keeps_floor") or (floor.get("security_version") or 0) >= (listing.get("security_version") or 0)
    runs_image = _same(_record(show, running.get("kernel")), ker) and _same(_record(show, running.get("filesys")), fs)
    boots_running = next_boot.get("kernel") == running.get("kernel") and next_boot.get("filesys") == running.get("filesys")
    if runs_image and boots_running:
        return "done" if floor_ok else "confirm"
    if _same(_record(show, next_boot.get("kernel")), ker) and _same(_record(show, next_boot.get("filesys")), fs):
        return "reboot"
    return "install"


def fleet_retired(install_answer):
    """The blocks an installation retired, as 'ker2:0 fs2:3,7'."""
    out = []
    for written in ((install_answer or {}).get("json") or {}).get("written") or []:
        if written.get("retired"):
            out.append("%s:%s" % (written.get("partition"), ",".join(str(b) for b in written["retired"])))
    return " ".join(out)


def fleet_cause(answer, what):
    """One line saying why a step failed, from update's own answer where it
    gave one."""
    answer = answer or {}
    if answer.get("unreachable"):
        return "%s: recorder unreachable: %s" % (what, answer.get("msg", ""))
    doc = answer.get("json") or {}
    words = [w for w in (doc.get("message"), doc.get("cause")) if w]
    if not words and answer.get("err"):
        words = [answer["err"]]
    rc = answer.get("rc")
    return "%s (status %s): %s" % (what, rc, "; ".join(words) or "no answer")


def _number(value):
    try:
        return round(float(value), 2)
    except (TypeError, ValueError):
        return None


def fleet_report(hosts, hostvars, image, started):
    """The rollout's report: one entry per recorder of the inventory group,
    in inventory order, and the summary."""
    rows = []
    for host in hosts:
        row = None
        try:
            if "fleet_row" in hostvars[host]:
                row = dict(hostvars[host]["fleet_row"])
        except Exception:
            row = None
        if row is None:
            # Ansible dropped it from the play: it stopped answering (or a
            # task could not be run on it) in the middle of a step.
            seen = {}
            for name in ("fleet_phase", "fleet_wave", "fleet_before", "fleet_step", "fleet_install"):
                try:
                    if name in hostvars[host]:
                        seen[name] = hostvars[host][name]
                except Exception:
                    pass
            phase = seen.get("fleet_phase", "preflight")
            row = {"recorder": host, "status": "failed",
                   "cause": "%s: the recorder stopped answering (or Ansible could not run its task)" % phase,
                   "step": seen.get("fleet_step", ""), "before": seen.get("fleet_before") or {}, "after": {},
                   "retired_blocks": fleet_retired(seen.get("fleet_install")), "wave": seen.get("fleet_wave", ""),
                   "seconds": {}}
        row["seconds"] = {k: _number(v) for k, v in (row.get("seconds") or {}).items()}
        row["wave"] = int(row["wave"]) if str(row.get("wave") or "").isdigit() else None
        rows.append(row)
    count = lambda *names: sum(1 for r in rows if r["status"] in names)
    summary = {"installed": count("installed"), "skipped": count("skipped"),
               "failed": count("failed", "refused"), "not_reached": count("not reached")}
    line = "installed %(installed)d, skipped %(skipped)d, failed %(failed)d, not reached %(not_reached)d" % summary
    return {"image": image, "started": started, "recorders": rows, "summary": summary, "summary_line": line}


COLUMNS = ["recorder", "status", "step", "cause", "kernel_before", "filesys_before", "floor_before",
           "kernel_after", "filesys_after", "floor_after", "retired_blocks", "wave",
           "preflight_s", "install_s", "reboot_s", "confirm_s"]


def fleet_csv(report):
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(COLUMNS)
    for rec in report["recorders"]:
        row = dict(rec)
        for when in ("before", "after"):
            v = rec.get(when) or {}
            row["kernel_" + when] = "%s %s" % (v.get("kernel") or "", v.get("kernel_version") or "") if v else ""
            row["filesys_" + when] = "%s %s" % (v.get("filesys") or "", v.get("filesys_version") or "") if v else ""
            row["floor_" + when] = "" if v.get("floor") is None else v.get("floor")
        for phase in ("preflight", "install", "reboot", "confirm"):
            row[phase + "_s"] = (rec.get("seconds") or {}).get(phase, "")
        w.writerow(["" if row.get(c) is None else str(row.get(c)).strip() for c in COLUMNS])
    return buf.getvalue()


def fleet_table(rows, columns):
    """A plain text table, one string per line, for the console."""
    text = lambda v: "" if v is None else str(v)
    widths = [max([len(c)] + [len(text(r.get(c))) for r in rows]) for c in columns]
    line = lambda vals: "  ".join(text(v).ljust(w) for v, w in zip(vals, widths)).rstrip()
    return [line(columns)] + [line([r.get(c) for c in columns]) for r in rows]


class FilterModule(object):
    def filters(self):
        return {
            "fleet_answer": fleet_answer,
            "fleet_versions": fleet_versions,
            "fleet_step": fleet_step,
            "fleet_retired": fleet_retired,
            "fleet_cause": fleet_cause,
            "fleet_csv": fleet_csv,
            "fleet_report": fleet_report,
            "fleet_table": fleet_table,
        }
