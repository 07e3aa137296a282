// Test helper: a model whose vocabulary holds exactly the pieces a test or
// benchmark names, so that tokens are detokenized by the engine's own code.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"

class Vocabulary {
public:
    explicit Vocabulary(const std::string& punctuation = ".,!?;:\u2026")
        : punct_(punctuation), model_(new vs_model{}) {}

    // "_" in a piece stands for the word mark U+2581.
    int32_t id(const std::string& piece) {
        std::string text;
        for (char c : piece) text += c == '_' ? std::string("\u2581") : std::string(1, c);
        auto it = ids_.find(text);
        if (it != ids_.end()) return it->second;
        int32_t id = (int32_t)pieces_.size();
        pieces_.push_back(text);
        ids_[text] = id;
        return id;
    }

    const vs_model* model() {
        offsets_.assign(1, 0);
        text_.clear();
        types_.assign(pieces_.size(), 1);
        for (const std::string& p : pieces_) {
            text_ += p;
            offsets_.push_back((uint32_t)text_.size());
        }
        model_->vocab.count = (uint32_t)pieces_.size();
        model_->vocab.offsets = offsets_.data();
        model_->vocab.types = types_.data();
        model_->vocab.text = text_.data();
        model_->vocab.punct = punct_.data();
        model_->vocab.punct_len = (uint32_t)punct_.size();
        return model_.get();
    }

private:
    std::vector<std::string> pieces_;
    std::map<std::string, int32_t> ids_;
    std::vector<uint32_t> offsets_;
    std::vector<uint8_t> types_;
    std::string text_;
    std::string punct_;
    std::unique_ptr<vs_model> model_;
};

