// A test reporter that writes one line per failed test: its file, the names of the tests that
// hold it and its first line of error. scripts/test prints these lines last, so that the tail of a
// long run names what failed.
import path from "node:path";

export default async function* failures(source) {
    const open = [];
    for await (const event of source) {
        if (event.type === "test:start") {
            open[event.data.nesting] = event.data.name;
        } else if (event.type === "test:fail") {
            const { name, nesting, file, details } = event.data;
            // A suite fails when a test in it fails: its own line would only repeat it.
            if (details?.error?.failureType === "subtestsFailed") continue;
            const where = file ? path.basename(file) : "?";
            const chain = [...open.slice(0, nesting), name].join(" › ");
            const message = String(details?.error?.cause?.message ?? details?.error?.message ?? "")
                .split("\n")[0]
                .slice(0, 200);
            yield `${where}: ${chain}${message ? ` (${message})` : ""}\n`;
        }
    }
}
