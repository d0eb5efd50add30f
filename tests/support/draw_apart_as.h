// Runs a scope in which connections draw apart as told (see draw_apart_choice), whatever ends it.
#ifndef VNCDRIVE_TEST_DRAW_APART_AS_H
#define VNCDRIVE_TEST_DRAW_APART_AS_H

#include "client/draw_thread.h"

namespace vt {

class DrawApartAs {
   public:
    explicit DrawApartAs(int choice) : saved_(draw_apart_choice.exchange(choice)) {}
    ~DrawApartAs() { draw_apart_choice.store(saved_); }
    DrawApartAs(const DrawApartAs &) = delete;
    DrawApartAs &operator=(const DrawApartAs &) = delete;

   private:
    int saved_;
};

}  // namespace vt

#endif
