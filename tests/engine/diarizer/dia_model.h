// A writer model opened for one test.
#pragma once

#include <gtest/gtest.h>

#include "../model/vsf_image.h"
#include "model/model.h"

struct DiaModel {
    vs_model* m = nullptr;
    explicit DiaModel(const std::string& args) {
        char err[256];
        // A failed open only records a test failure and leaves m null, so each test checks m
        // before relying on it.
        m = vs_model_open(vsf::writer_file(args).c_str(), err, sizeof err);
        EXPECT_NE(m, nullptr) << err;
    }
    ~DiaModel() { vs_model_free(m); }
};
