// Reads a PMTiles archive with the format's reference decoder (the `pmtiles` npm package):
// prints {"header":..., "metadata":...} on the first line, then for each "z x y" line on
// standard input "z/x/y SHA256" of the tile as the decoder returns it, or "z/x/y none"; with
// "hex" after the archive, the tile's bytes in hexadecimal in place of the hash.
"use strict";
const fs = require("fs");
const crypto = require("crypto");
const { PMTiles } = require("pmtiles");

class FileSource {
    constructor(path) {
        this.path = path;
        this.fd = fs.openSync(path, "r");
    }
    getKey() {
        return this.path;
    }
    async getBytes(offset, length) {
        const buffer = Buffer.alloc(length);
        const got = fs.readSync(this.fd, buffer, 0, length, offset);
        return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + got) };
    }
}

async function main() {
    const archive = new PMTiles(new FileSource(process.argv[2]));
    const header = await archive.getHeader();
    const metadata = await archive.getMetadata();
    process.stdout.write(JSON.stringify({ header, metadata }) + "\n");
    const lines = fs.readFileSync(0, "utf8").split("\n").filter((l) => l.trim() !== "");
    for (const line of lines) {
        const [z, x, y] = line.trim().split(/\s+/).map(Number);
        const tile = await archive.getZxy(z, x, y);
        const name = `${z}/${x}/${y}`;
        if (!tile) {
            process.stdout.write(`${name} none\n`);
        } else {
            const bytes = Buffer.from(tile.data);
            const hash = process.argv[3] === "hex"
                ? bytes.toString("hex")
                : crypto.createHash("sha256").update(bytes).digest("hex");
            process.stdout.write(`${name} ${hash}\n`);
        }
    }
}

main().catch((e) => {
    process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
});
