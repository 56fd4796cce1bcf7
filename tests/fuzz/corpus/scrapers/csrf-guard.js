/* CSRF protection for XMLHttpRequest */
(function () {
    function injectTokens(tokenName, tokenValue) {
        XMLHttpRequest.prototype.csrfName = tokenName;
        XMLHttpRequest.prototype.csrfValue = tokenValue;
    }
    injectTokens("CSRF", "28A72DEC55C39B5735F1F41CA50CAEA90D09C777");
})();
