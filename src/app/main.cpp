/*
 * Enters the application through run, which is declared not to return.
 */
#include "app/app.hpp"

int main() { orvanta::app::run(); }
