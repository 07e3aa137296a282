// Test helpers: model files made by the writer (tools/vsf_writer.py) at test
// time, an editable in-memory form of a .vsf file, and binding from memory.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../support/bytes.h"
#include "model/model.h"
#include "support/paths.h"

namespace vsf {

using Bytes = std::vector<uint8_t>;

inline std::string temp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/vs_model_test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// Writer files for the given argument strings, in order ("" for one the writer could not write).
// Files are kept in the build tree, named by the arguments and the writer's age, so that the test
// processes of one run share them; those missing are written by one writer run, as a start of
// Python costs more than a small file.
inline std::vector<std::string> writer_files(const std::vector<std::string>& args) {
    static std::map<std::string, std::string> made;
    long long age = 0;
    for (const char* f : {"vsf_writer.py", "vsf/container.py", "vsf/models.py", "vsf/broken.py"}) {
        struct stat st;
        std::string p = std::string(vesmer::test::paths::source) + "/tools/" + f;
        if (stat(p.c_str(), &st) == 0 && st.st_mtime > age) age = st.st_mtime;
    }
    std::string dir = std::string(vesmer::test::paths::binary) + "/tests/engine/model/files";
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> paths(args.size());
    std::map<std::string, std::string> missing;  // path -> its arguments
    for (size_t i = 0; i < args.size(); ++i) {
        auto it = made.find(args[i]);
        if (it != made.end()) {
            paths[i] = it->second;
            continue;
        }
        paths[i] = dir + "/" + std::to_string(std::hash<std::string>{}(args[i])) + "-" + std::to_string(age) + ".vsf";
        if (access(paths[i].c_str(), R_OK) != 0) missing[paths[i]] = args[i];
    }
    if (!missing.empty()) {
        // Test processes running at once may all find a file missing: each writes a file of its
        // own and the first link wins, so a file once there never changes under a reader (a model
        // cache takes a changed file for a new model).
        std::string suffix = "." + std::to_string(getpid()) + ".tmp";
        std::string list = dir + "/batch" + suffix;
        FILE* f = fopen(list.c_str(), "w");
        if (f) {
            for (const auto& [path, a] : missing) fprintf(f, "%s -o %s%s\n", a.c_str(), path.c_str(), suffix.c_str());
            fclose(f);
            std::string cmd = "/usr/bin/python3 " + std::string(vesmer::test::paths::source) +
                              "/tools/vsf_writer.py --batch " + list;
            if (system(cmd.c_str()) != 0) fprintf(stderr, "vsf_writer.py failed on %s\n", list.c_str());
            unlink(list.c_str());
        }
        for (const auto& [path, a] : missing) {
            std::string tmp = path + suffix;
            if (access(tmp.c_str(), R_OK) == 0 && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST)) {
                unlink(tmp.c_str());
                continue;
            }
            unlink(tmp.c_str());
            for (std::string& p : paths)
                if (p == path) p.clear();
        }
    }
    for (size_t i = 0; i < args.size(); ++i)
        if (!paths[i].empty()) made[args[i]] = paths[i];
    return paths;
}

// The writer's file for one argument string ("" if it could not be written).
inline std::string writer_file(const std::string& args) { return writer_files({args})[0]; }

using vesmer::test::read_bytes;

inline std::string write_file(const Bytes& bytes, const std::string& name) {
    std::string path = temp_dir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

inline uint32_t get32(const Bytes& b, uint64_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint64_t get64(const Bytes& b, uint64_t at) {
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}
inline void put32(Bytes& b, uint64_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
inline void put64(Bytes& b, uint64_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }

// Byte offset of tensor table entry i.
inline uint64_t tensor_entry(const Bytes& b, uint32_t i) { return get64(b, 120) + 96ull * i; }

// A vocabulary block: count, offsets, types, texts, punctuation.
inline Bytes vocab_block(const std::vector<std::string>& pieces, const std::vector<uint8_t>& types,
                         const std::string& punct) {
    Bytes b(4);
    put32(b, 0, (uint32_t)pieces.size());
    auto push32 = [&b](uint32_t v) {
        b.resize(b.size() + 4);
        put32(b, b.size() - 4, v);
    };
    uint32_t at = 0;
    push32(0);
    for (const std::string& p : pieces) push32(at += (uint32_t)p.size());
    b.insert(b.end(), types.begin(), types.end());
    for (const std::string& p : pieces) b.insert(b.end(), p.begin(), p.end());
    push32((uint32_t)punct.size());
    b.insert(b.end(), punct.begin(), punct.end());
    return b;
}

struct Param {
    std::string key;
    uint32_t kind;
    uint32_t raw;
};

struct Tensor {
    std::string name;
    uint32_t type, dims, rows, cols;
    Bytes data;
};

// A .vsf file taken apart; bytes() lays it out again with fresh offsets.
struct Image {
    std::string arch, name;
    std::vector<Param> params;
    std::vector<Tensor> tensors;
    Bytes vocab, meta;

    static Image parse(const Bytes& b) {
        Image im;
        im.arch = reinterpret_cast<const char*>(b.data() + 8);
        im.name = reinterpret_cast<const char*>(b.data() + 40);
        uint32_t np = get32(b, 104), nt = get32(b, 108);
        for (uint32_t i = 0; i < np; ++i) {
            uint64_t e = 256 + 40ull * i;
            im.params.push_back({reinterpret_cast<const char*>(b.data() + e), get32(b, e + 32),
                                 get32(b, e + 36)});
        }
        for (uint32_t i = 0; i < nt; ++i) {
            uint64_t e = tensor_entry(b, i), off = get64(b, e + 64), n = get64(b, e + 72);
            im.tensors.push_back({reinterpret_cast<const char*>(b.data() + e), get32(b, e + 48),
                                  get32(b, e + 52), get32(b, e + 56), get32(b, e + 60),
                                  Bytes(b.begin() + off, b.begin() + off + n)});
        }
        uint64_t vo = get64(b, 128), vs = get64(b, 136), mo = get64(b, 144), ms = get64(b, 152);
        im.vocab.assign(b.begin() + vo, b.begin() + vo + vs);
        im.meta.assign(b.begin() + mo, b.begin() + mo + ms);
        return im;
    }

    Bytes bytes() const {
        uint64_t p_off = 256, t_off = p_off + 40 * params.size();
        uint64_t v_off = t_off + 96 * tensors.size(), m_off = v_off + vocab.size();
        uint64_t d_off = (m_off + meta.size() + 63) / 64 * 64;
        std::vector<uint64_t> offsets;
        uint64_t pos = d_off;
        for (const Tensor& t : tensors) {
            offsets.push_back(pos);
            pos = (pos + t.data.size() + 63) / 64 * 64;
        }
        uint64_t size = tensors.empty() ? d_off : offsets.back() + tensors.back().data.size();
        Bytes b(size, 0);
        put32(b, 0, VS_MAGIC);
        put32(b, 4, 1);
        memcpy(b.data() + 8, arch.data(), arch.size());
        memcpy(b.data() + 40, name.data(), name.size());
        put32(b, 104, (uint32_t)params.size());
        put32(b, 108, (uint32_t)tensors.size());
        put64(b, 112, p_off);
        put64(b, 120, t_off);
        put64(b, 128, v_off);
        put64(b, 136, vocab.size());
        put64(b, 144, m_off);
        put64(b, 152, meta.size());
        put64(b, 160, d_off);
        put64(b, 168, size);
        for (size_t i = 0; i < params.size(); ++i) {
            uint64_t e = p_off + 40 * i;
            memcpy(b.data() + e, params[i].key.data(), params[i].key.size());
            put32(b, e + 32, params[i].kind);
            put32(b, e + 36, params[i].raw);
        }
        for (size_t i = 0; i < tensors.size(); ++i) {
            const Tensor& t = tensors[i];
            uint64_t e = t_off + 96 * i;
            memcpy(b.data() + e, t.name.data(), t.name.size());
            put32(b, e + 48, t.type);
            put32(b, e + 52, t.dims);
            put32(b, e + 56, t.rows);
            put32(b, e + 60, t.cols);
            put64(b, e + 64, offsets[i]);
            put64(b, e + 72, t.data.size());
            if (!t.data.empty()) memcpy(b.data() + offsets[i], t.data.data(), t.data.size());
        }
        if (!vocab.empty()) memcpy(b.data() + v_off, vocab.data(), vocab.size());
        if (!meta.empty()) memcpy(b.data() + m_off, meta.data(), meta.size());
        return b;
    }

    Param* param(const std::string& key) {
        for (Param& p : params)
            if (p.key == key) return &p;
        return nullptr;
    }
    void set_whole(const std::string& key, uint32_t v) {
        Param* p = param(key);
        if (p) *p = {key, 0, v};
        else params.push_back({key, 0, v});
    }
    void set_number(const std::string& key, float v) {
        uint32_t raw;
        memcpy(&raw, &v, 4);
        Param* p = param(key);
        if (p) *p = {key, 2, raw};
        else params.push_back({key, 2, raw});
    }
    void remove_param(const std::string& key) {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].key == key) params.erase(params.begin() + i);
    }
    Tensor* tensor(const std::string& name) {
        for (Tensor& t : tensors)
            if (t.name == name) return &t;
        return nullptr;
    }
    void remove_tensor(const std::string& name) {
        for (size_t i = 0; i < tensors.size(); ++i)
            if (tensors[i].name == name) tensors.erase(tensors.begin() + i);
    }
    // Gives a tensor a new shape, its data zeroed (an f32 ".scale" vector of ones).
    void reshape(const std::string& name, uint32_t rows, uint32_t cols) {
        Tensor* t = tensor(name);
        t->rows = rows;
        t->cols = cols;
        t->dims = cols == 1 ? 1 : 2;
        t->data.assign((uint64_t)rows * cols * (t->type == VS_TENSOR_F32 ? 4 : 1), 0);
        if (Tensor* s = tensor(name + ".scale")) {
            s->rows = rows;
            s->cols = 1;
            s->dims = 1;
            s->data.assign(4ull * rows, 0);
            for (uint32_t r = 0; r < rows; ++r) {
                float one = 1.0f;
                memcpy(s->data.data() + 4 * r, &one, 4);
            }
        }
    }
    void set_f32(const std::string& name, uint64_t index, float v) {
        memcpy(tensor(name)->data.data() + 4 * index, &v, 4);
    }
};

// Binds a file image from a 64-byte-aligned copy, as vs_model_open would after
// mapping it; returns the sentence, or "" when binding passes. With keep, the
// model is handed back bound (free it with free_bound).
inline std::string bind_image(const Bytes& b, vs_model** keep = nullptr) {
    void* copy = nullptr;
    if (posix_memalign(&copy, 64, b.empty() ? 64 : b.size())) return "posix_memalign";
    if (!b.empty()) memcpy(copy, b.data(), b.size());
    vs_model* m = static_cast<vs_model*>(calloc(1, sizeof(vs_model)));
    m->map = static_cast<const uint8_t*>(copy);
    m->map_size = b.size();
    char err[256] = {0};
    int rc = vs_model_bind(m, err);
    if (rc == 0 && keep) {
        *keep = m;
        return "";
    }
    vs_model_release(m);
    free(copy);
    free(m);
    return rc == 0 ? "" : err;
}

inline void free_bound(vs_model* m) {
    vs_model_release(m);
    free(const_cast<uint8_t*>(m->map));
    free(m);
}

}  // namespace vsf
